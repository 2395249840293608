#include "cli/handlers.h"

#include "branding/hostname.h"
#include "branding/operations.h"
#include "check/check.h"
#include "client/time_limits.h"
#include "fleet/fleet_file.h"
#include "status/status.h"
#include "sync/sync.h"
#include "trust/roots.h"
#include "util/host_url.h"

namespace ossimar {

namespace {

constexpr char kInsecureUsage[] =
    "allow insecure server connections when using SSL";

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
                "ask only this DNS server (IP or IP:PORT) instead of the "
                "system's resolvers");
  flags.AddSwitch(&json_, "json", false,
                  "print one JSON object per domain (JSON Lines)");
  flags.AddText(&fleet_file_, "f", "",
                "fleet file (TOML) listing the tenants to look at");
  flags.AddInt(&parallel_, "parallel", 16, 1, 256,
               "how many domains to look at at once");
  AddProbeTimeout(flags, probe_timeout_);
  return flags;
}

Result<bool> cmdStatusHandler::Process(
    HTTPClient& client, const ResolverFactory& resolvers,
    std::chrono::system_clock::time_point now, const Console& console) {
  std::string user = u_;
  std::string host_url = TrimOneSlash(host_url_);
  std::vector<StatusTarget> targets;
  if (!fleet_file_.empty()) {
    if (!cname_.empty() || !u_.empty() || !cert_.empty() ||
        use_letsencrypt_) {
      return Fail(
          "the flag f cannot be combined with the flags cname, u, cert and "
          "useLetsencrypt: the fleet file names them");
    }
    Result<Fleet> fleet = ReadFleetFile(fleet_file_);
    if (!fleet) return Fail(std::move(fleet.error()));
    user = fleet->user;
    host_url = fleet->host_url;
    targets.reserve(fleet->tenants.size());
    for (FleetTenant& tenant : fleet->tenants) {
      targets.push_back({.cname = std::move(tenant.cname),
                         .tenant_id = std::move(tenant.id),
                         .cert_file = std::move(tenant.cert),
                         .letsencrypt = tenant.letsencrypt});
    }
  } else {
    if (u_.empty()) return Fail("username flag is required");
    if (cname_.empty()) return Fail("cname is required");
    if (!IsValidHostname(cname_)) {
      return Fail("provided cname is not a valid hostname");
    }
    targets.push_back({.cname = cname_,
                       .tenant_id = "",
                       .cert_file = cert_,
                       .letsencrypt = use_letsencrypt_});
  }
  if (!resolvers) return Fail("no DNS resolver is available");
  Result<std::unique_ptr<Resolver>> resolver = resolvers(dns_server_);
  if (!resolver) return Fail(std::move(resolver.error()));

  client.SetInsecureSkipVerify(insecure_);
  const StatusOptions options{.insecure = insecure_,
                              .parallel = parallel_,
                              .json = json_,
                              .fleet = !fleet_file_.empty(),
                              .probe_limits = ProbeTimeLimits(probe_timeout_)};
  return reportStatus(client, **resolver, user, host_url, targets, options,
                      now, console.out);
}

FlagSet cmdSyncHandler::GetFlags() {
  FlagSet flags("sync");
  flags.AddText(&file_, "f", "",
                "fleet file naming the tenants and their certificates");
  flags.AddSwitch(&dry_run_, "dryRun", false,
                  "only report what would change; exit 3 when something would");
  flags.AddInt(&parallel_, "parallel", 16, 1, 256,
               "how many requests may be under way at once");
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  flags.AddSwitch(&verify_success_, "verifySuccess", true,
                  "wait until the branded endpoints serve the changes");
  flags.AddSwitch(&json_, "json", false,
                  "print one JSON object per tenant (JSON Lines)");
  AddProbeTimeout(flags, probe_timeout_);
  return flags;
}

Result<int> cmdSyncHandler::Process(HTTPClient& client, int retries,
                                    int delay_seconds, const Console& console) {
  if (file_.empty()) return Fail("fleet file flag -f is required");
  Result<Fleet> fleet = ReadFleetFile(file_);
  if (!fleet) return Fail(std::move(fleet.error()));
  Result<StorePtr> roots = LoadTrustedRoots();
  if (!roots) return Fail(std::move(roots.error()));
  client.SetInsecureSkipVerify(insecure_);
  return syncFleet(client, *fleet,
                   SyncOptions{.dry_run = dry_run_,
                               .parallel = parallel_,
                               .insecure = insecure_,
                               .verify_success = verify_success_,
                               .json = json_,
                               .retries = retries,
                               .delay_seconds = delay_seconds,
                               .probe_limits = ProbeTimeLimits(probe_timeout_)},
                   console, roots->get());
}

}  // namespace ossimar
