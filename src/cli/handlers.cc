#include "cli/handlers.h"

#include "branding/operations.h"
#include "check/check.h"
#include "client/time_limits.h"
#include "fleet/fleet_file.h"
#include "fleet/fleet_select.h"
#include "metrics/status_metrics.h"
#include "metrics/sync_metrics.h"
#include "nagios/plugin_output.h"
#include "names/domain_name.h"
#include "names/hostname.h"
#include "status/status.h"
#include "sync/rate.h"
#include "sync/sync.h"
#include "trust/roots.h"
#include "util/host_url.h"
#include "util/replace_file.h"

namespace ossimar {

namespace {

constexpr char kInsecureUsage[] =
    "allow insecure server connections when using SSL";

std::optional<std::string> CheckThreshold(std::string_view text) {
  Result<ExpiryThreshold> threshold = ParseExpiryThreshold(text);
  if (threshold) return std::nullopt;
  return threshold.error().message();
}

// The option's threshold when it was given (the parser has checked it),
// else `otherwise`.
std::optional<ExpiryThreshold> ThresholdOr(
    const std::string& option, std::optional<ExpiryThreshold> otherwise) {
  if (option.empty()) return otherwise;
  Result<ExpiryThreshold> threshold = ParseExpiryThreshold(option);
  if (!threshold) return otherwise;
  return *threshold;
}

// -probeTimeout: whole seconds, as short as a test or a quick look needs
// and no longer than the transport's own connect time-out.
void AddProbeTimeout(FlagSet& flags, int& seconds) {
  flags.AddInt(&seconds, "probeTimeout",
               static_cast<int>(kProbeAnswerLimit.count()), 1, 300,
               "seconds a probe of a branded endpoint may take (connecting "
               "at most 10 of them)");
}

TimeLimits ProbeTimeLimits(int seconds) {
  return ProbeLimits(std::chrono::seconds(seconds));
}

}  // namespace

FlagSet cmdSetHandler::GetFlags() {
  FlagSet flags("set");
  flags.AddText(&u_, "u", "", "username for login");
  flags.AddText(&host_url_, "hostURL", kDefaultHostURL,
                "url to upload certificate data to");
  flags.AddText(&cname_, "cname", "", "hostname to be used as cname");
  flags.AddText(&tenant_id_, "tenantID", "", "tenant id used for upload");
  flags.AddText(&cert_, "cert", "", "certificate file to upload");
  flags.AddText(&key_, "key", "", "key file to upload");
  flags.AddSwitch(&use_letsencrypt_, "useLetsencrypt", false,
                  "use letsencrypt to create a certificate");
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  flags.AddSwitch(
      &verify_success_, "verifySuccess", true,
      "wait for the operation to be successful and return the new DNS address");
  return flags;
}

Status cmdSetHandler::Process(HTTPClient& client, int retries,
                              int delay_seconds, const Console& console) {
  if (!((!cert_.empty() && !key_.empty()) || use_letsencrypt_)) {
    return Fail(
        "either the flags cert and key must be set or useLetsencrypt must be "
        "specified");
  }
  setCertParams params{
      .user = u_,
      .host_url = TrimOneSlash(host_url_),
      .cname = cname_,
      .tenant_id = tenant_id_,
      .cert_file = cert_,
      .key_file = key_,
      .use_letsencrypt = use_letsencrypt_,
  };
  client.SetInsecureSkipVerify(insecure_);
  return setCert(client, std::move(params), verify_success_, retries,
                 delay_seconds, console);
}

FlagSet cmdDeleteHandler::GetFlags() {
  FlagSet flags("delete");
  flags.AddText(&tenant_id_, "tenantID", "", "tenant id used for delete");
  flags.AddText(&u_, "u", "", "username for login");
  flags.AddText(&host_url_, "hostURL", kDefaultHostURL,
                "url to delete certificate from");
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  flags.AddSwitch(&skip_router_request_, "skipRouterRequest", false,
                  "do not get data center address from router");
  return flags;
}

Status cmdDeleteHandler::Process(HTTPClient& client, const Console& console) {
  client.SetInsecureSkipVerify(insecure_);
  return deleteCert(client, tenant_id_, u_, TrimOneSlash(host_url_),
                    skip_router_request_, console);
}

FlagSet cmdFaviconHandler::GetFlags() {
  FlagSet flags("favicon");
  flags.AddText(&icon_, "icon", "", "filename used to upload favicon");
  flags.AddText(&cname_, "cname", "", "hostname the favicon is for");
  flags.AddText(&u_, "u", "", "username for login");
  flags.AddText(&host_url_, "hostURL", kDefaultHostURL,
                "url to upload favicon to");
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  return flags;
}

Status cmdFaviconHandler::Process(HTTPClient& client, const Console& console) {
  client.SetInsecureSkipVerify(insecure_);
  return uploadFavicon(client, icon_, cname_, TrimOneSlash(host_url_), u_,
                       console);
}

FlagSet cmdCheckHandler::GetFlags() {
  FlagSet flags("check");
  flags.AddText(&cname_, "cname", "", "hostname to be used as cname");
  flags.AddText(&cert_, "cert", "", "certificate file to check");
  flags.AddText(&key_, "key", "", "key file to check");
  flags.AddSwitch(&json_, "json", false,
                  "print the findings as one line of JSON");
  flags.RefuseArguments();
  return flags;
}

Status cmdCheckHandler::Process(std::chrono::system_clock::time_point now,
                                const Console& console) {
  Result<StorePtr> roots = LoadTrustedRoots();
  if (json_) {
    return checkCertificateJSON(cname_, cert_, key_, roots, now, console.out);
  }
  if (!roots) return Fail(std::move(roots.error()));
  return checkCertificate(cname_, cert_, key_, roots->get(), now, console.out);
}

FlagSet cmdStatusHandler::GetFlags() {
  FlagSet flags("status");
  flags.AddText(&cname_, "cname", "", "branded domain to look at");
  flags.AddText(&u_, "u", "", "username whose data center serves the domain");
  flags.AddText(&host_url_, "hostURL", kDefaultHostURL,
                "url that tells the data center of the user");
  flags.AddText(&cert_, "cert", "",
                "certificate file whose certificate should be served");
  flags.AddSwitch(&use_letsencrypt_, "useLetsencrypt", false,
                  "check that CAA records let letsencrypt issue");
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  flags.AddText(&dns_server_, "dnsServer", "",
                "ask this DNS server (IP or IP:PORT) instead of the system's "
                "resolvers; names it refuses go to the system's");
  flags.AddSwitch(&json_, "json", false,
                  "print one JSON object per domain (JSON Lines)");
  flags.AddText(&fleet_file_, "f", "",
                "fleet file (TOML) listing the tenants to look at");
  flags.AddInt(&parallel_, "parallel", 16, 1, 256,
               "how many domains to look at at once");
  flags.AddText(&only_, "only", "",
                "with -f, look only at these tenants: comma-separated cnames "
                "or tenant IDs of the fleet file");
  flags.AddChecked(&warn_before_, "warnBefore", "",
                   "warn this long before a served certificate expires: "
                   "20d, 36h, 90m or a share of its lifetime such as 33% "
                   "(default the lesser of 30d and a third of its lifetime)",
                   CheckThreshold);
  flags.AddChecked(&error_before_, "errorBefore", "",
                   "report an error this long before a served certificate "
                   "expires, as -warnBefore (default the lesser of 7d and "
                   "a tenth of its lifetime)",
                   CheckThreshold);
  flags.AddText(&prometheus_, "prometheus", "",
                "also write the findings as Prometheus metrics to this file "
                "(node_exporter's textfile format)");
  flags.AddSwitch(&revocation_, "revocation", true,
                  "look the certificates up in their CAs' revocation lists");
  flags.AddSwitch(&nagios_, "nagios", false,
                  "answer as a Nagios or Icinga plugin: one status line with "
                  "perfdata, exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN");
  AddProbeTimeout(flags, probe_timeout_);
  flags.NoteGiven("hostURL", &host_url_given_);
  flags.RefuseArguments();
  return flags;
}

Result<int> cmdStatusHandler::Process(HTTPClient& client,
                                     const ResolverFactory& resolvers,
                                     const Console& console) {
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point now = console.clock.Now();
  std::string user = u_;
  std::string host_url = TrimOneSlash(host_url_);
  std::vector<StatusTarget> targets;
  std::optional<ExpiryThreshold> fleet_warn_before;
  std::optional<ExpiryThreshold> fleet_error_before;
  if (!fleet_file_.empty()) {
    if (!cname_.empty() || !u_.empty() || !cert_.empty() ||
        use_letsencrypt_) {
      return Fail(
          "the flag f cannot be combined with the flags cname, u, cert and "
          "useLetsencrypt: the fleet file names them");
    }
    Result<Fleet> fleet = ReadFleetFile(fleet_file_);
    if (!fleet) return Fail(std::move(fleet.error()));
    if (!only_.empty()) {
      Status kept = KeepOnly(*fleet, only_);
      if (!kept) return Fail(std::move(kept.error()));
    }
    user = fleet->user;
    // The command line wins over the file, which wins over the default.
    if (!host_url_given_) host_url = fleet->host_url;
    fleet_warn_before = fleet->warn_before;
    fleet_error_before = fleet->error_before;
    targets.reserve(fleet->tenants.size());
    for (FleetTenant& tenant : fleet->tenants) {
      targets.push_back({.cname = std::move(tenant.cname),
                         .tenant_id = std::move(tenant.id),
                         .cert_file = std::move(tenant.cert),
                         .letsencrypt = tenant.letsencrypt});
    }
  } else {
    if (!only_.empty()) return Fail("the flag only needs the flag f");
    if (u_.empty()) return Fail("username flag is required");
    if (cname_.empty()) return Fail("cname is required");
    // A final dot and a name beyond ASCII are taken as DNS holds them.
    Result<std::string> cname = DomainNameAsASCII(cname_);
    if (!cname) {
      return Wrap("provided cname is not a valid hostname",
                  std::move(cname.error()));
    }
    if (!IsValidHostname(*cname)) {
      return Fail("provided cname is not a valid hostname");
    }
    targets.push_back({.cname = std::move(*cname),
                       .tenant_id = "",
                       .cert_file = cert_,
                       .letsencrypt = use_letsencrypt_});
  }
  if (!resolvers) return Fail("no DNS resolver is available");
  Result<std::unique_ptr<Resolver>> resolver = resolvers(dns_server_);
  if (!resolver) return Fail(std::move(resolver.error()));
  // A zone's own server refuses the names of other zones that its CNAME
  // records lead to: those are asked of the system's resolver. Without
  // one, such a refusal stays a failure of the lookup.
  std::unique_ptr<Resolver> outside;
  if (!dns_server_.empty()) {
    Result<std::unique_ptr<Resolver>> system = resolvers("");
    if (system) outside = std::move(*system);
  }

  client.SetInsecureSkipVerify(insecure_);
  StatusOptions options{.parallel = parallel_,
                        .json = json_,
                        .fleet = !fleet_file_.empty(),
                        .probe_limits = ProbeTimeLimits(probe_timeout_)};
  options.revocation = revocation_;
  options.expiry.warn = ThresholdOr(warn_before_, fleet_warn_before);
  options.expiry.error = ThresholdOr(error_before_, fleet_error_before);
  std::optional<StatusMetrics> metrics;
  if (!prometheus_.empty()) metrics.emplace(options.expiry);
  std::optional<PluginOutput> plugin;
  if (nagios_) plugin.emplace(options.expiry, now, options.fleet);
  options.silent = nagios_;
  options.observe = [&](const DomainReport& report) {
    if (metrics) metrics->Add(report);
    if (plugin) plugin->Add(report);
  };
  Result<bool> healthy =
      reportStatus(client, **resolver, outside.get(), user, host_url, targets,
                   options, now, console.out);
  if (!healthy) return Fail(std::move(healthy.error()));
  if (metrics) {
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - started;
    Status written =
        ReplaceFileContents(prometheus_, metrics->Text(console.clock.Now(), took));
    if (!written) {
      return Wrap("failed to write the metrics file", std::move(written.error()));
    }
  }
  if (plugin) {
    console.out << plugin->Text() << std::flush;
    return plugin->ExitStatus();
  }
  return *healthy ? 0 : 1;
}

FlagSet cmdSyncHandler::GetFlags() {
  FlagSet flags("sync");
  flags.AddText(&file_, "f", "",
                "fleet file naming the tenants and their certificates");
  flags.AddText(&audit_log_, "auditLog", "",
                "append one JSON line for each certificate request sent to "
                "this file (default the fleet file's audit_log)");
  flags.AddSwitch(&dry_run_, "dryRun", false,
                  "only report what would change; exit 3 when something would");
  flags.AddText(&only_, "only", "",
                "act only on these tenants: comma-separated cnames or tenant "
                "IDs of the fleet file");
  flags.AddInt(&parallel_, "parallel", 16, 1, 256,
               "how many requests may be under way at once");
  flags.AddSwitch(&plan_, "plan", false,
                  "show what each changed tenant is served now and what it "
                  "will be served");
  flags.AddChecked(&rate_, "rate", "",
                   "send at most N certificate requests per second, minute "
                   "or hour: N/s, N/m or N/h",
                   [](std::string_view value) -> std::optional<std::string> {
                     Result<SendRate> rate = ParseSendRate(value);
                     if (rate) return std::nullopt;
                     return rate.error().message();
                   });
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  flags.AddSwitch(&revocation_, "revocation", true,
                  "look the certificates up in their CAs' revocation lists");
  flags.AddSwitch(&verify_success_, "verifySuccess", true,
                  "wait until the branded endpoints serve the changes");
  flags.AddSwitch(&json_, "json", false,
                  "print one JSON object per tenant (JSON Lines)");
  flags.AddText(&prometheus_, "prometheus", "",
                "also write what the run did as Prometheus metrics to this "
                "file (node_exporter's textfile format)");
  AddProbeTimeout(flags, probe_timeout_);
  // Its default is the fleet file's, so the listing names both.
  flags.AddText(&host_url_, "hostURL", "",
                std::string("url that tells the data center of the user "
                            "(default the fleet file's hostURL, else ") +
                    kDefaultHostURL + ")");
  flags.NoteGiven("hostURL", &host_url_given_);
  flags.RefuseArguments();
  return flags;
}

Result<int> cmdSyncHandler::Process(HTTPClient& client, int retries,
                                    int delay_seconds, const Console& console) {
  if (file_.empty()) return Fail("fleet file flag -f is required");
  Result<Fleet> fleet = ReadFleetFile(file_);
  if (!fleet) return Fail(std::move(fleet.error()));
  if (!only_.empty()) {
    Status kept = KeepOnly(*fleet, only_);
    if (!kept) return Fail(std::move(kept.error()));
  }
  // The command line wins over the file, which wins over the default.
  if (host_url_given_) fleet->host_url = TrimOneSlash(host_url_);
  Result<StorePtr> roots = LoadTrustedRoots();
  if (!roots) return Fail(std::move(roots.error()));
  // Opened before anything is sent: a run that could not record what it
  // sends sends nothing. A dry run sends no certificate request. Records
  // appended to the fleet file would spoil it for the next run.
  std::unique_ptr<AuditLog> audit_log;
  const std::string audit_path =
      audit_log_.empty() ? fleet->audit_log : audit_log_;
  if (!audit_path.empty() && !dry_run_) {
    Result<std::unique_ptr<AuditLog>> opened = AuditLog::Open(audit_path, file_);
    if (!opened) return Fail(std::move(opened.error()));
    audit_log = std::move(*opened);
  }
  std::optional<SendRate> rate;
  if (!rate_.empty()) rate = *ParseSendRate(rate_);
  client.SetInsecureSkipVerify(insecure_);
  const auto started = std::chrono::steady_clock::now();
  SyncTally tally;
  Result<int> exit_status =
      syncFleet(client, *fleet,
                SyncOptions{.dry_run = dry_run_,
                            .parallel = parallel_,
                            .verify_success = verify_success_,
                            .json = json_,
                            .plan = plan_,
                            .revocation = revocation_,
                            .retries = retries,
                            .delay_seconds = delay_seconds,
                            .probe_limits = ProbeTimeLimits(probe_timeout_),
                            .tally = &tally,
                            .audit_log = audit_log.get(),
                            .rate = rate,
                            .lock_path = file_},
                console, roots->get());
  if (!prometheus_.empty() && tally.started) {
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - started;
    Status written = ReplaceFileContents(
        prometheus_, SyncMetricsText(tally, exit_status && *exit_status == 0,
                                     console.clock.Now(), took));
    if (!written && exit_status) {
      return Wrap("failed to write the metrics file", std::move(written.error()));
    }
  }
  return exit_status;
}

}  // namespace ossimar
