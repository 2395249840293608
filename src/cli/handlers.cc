#include "cli/handlers.h"

#include "branding/operations.h"
#include "check/check.h"
#include "check/roots.h"
#include "fleet/fleet_file.h"
#include "sync/sync.h"
#include "util/text.h"

namespace ossimar {

namespace {

constexpr char kDefaultHostURL[] = OSSIMAR_DEFAULT_HOST_URL;
constexpr char kInsecureUsage[] =
    "allow insecure server connections when using SSL";

// Only one slash goes, so "https://host//" keeps one and "/" becomes empty.
std::string TrimOneSlash(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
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
  return flags;
}

Status cmdCheckHandler::Process(std::chrono::system_clock::time_point now,
                                const Console& console) {
  Result<StorePtr> roots = LoadTrustedRoots();
  if (!roots) return Fail(std::move(roots.error()));
  return checkCertificate(cname_, cert_, key_, roots->get(), now, console.out);
}

FlagSet cmdSyncHandler::GetFlags() {
  FlagSet flags("sync");
  flags.AddText(&file_, "f", "", "fleet file naming the tenants and their certificates");
  flags.AddSwitch(&dry_run_, "dryRun", false,
                  "only report what would change; exit 3 when something would");
  flags.AddText(&parallel_, "parallel", "16",
                "how many requests may be under way at once (1 to 256)");
  flags.AddSwitch(&insecure_, "insecure", false, kInsecureUsage);
  flags.AddSwitch(&verify_success_, "verifySuccess", true,
                  "wait until the branded endpoints serve the changes");
  flags.AddSwitch(&json_, "json", false,
                  "print one JSON object per tenant (JSON Lines)");
  return flags;
}

Result<int> cmdSyncHandler::Process(HTTPClient& client, int retries,
                                    int delay_seconds, const FlagSet& flags,
                                    const Console& console) {
  int parallel = 0;
  const bool digits = !parallel_.empty() && parallel_.size() <= 3 &&
                      parallel_.find_first_not_of("0123456789") ==
                          std::string::npos;
  if (digits) parallel = std::stoi(parallel_);
  if (parallel < 1 || parallel > 256) {
    console.out.flush();
    console.err << "invalid value " << Quote(parallel_)
                << " for flag -parallel: a number from 1 to 256 is needed\n";
    flags.PrintUsage(console.err);
    console.err.flush();
    return 2;
  }
  if (file_.empty()) return Fail("fleet file flag -f is required");
  Result<Fleet> fleet = ReadFleetFile(file_);
  if (!fleet) return Fail(std::move(fleet.error()));
  Result<StorePtr> roots = LoadTrustedRoots();
  if (!roots) return Fail(std::move(roots.error()));
  client.SetInsecureSkipVerify(insecure_);
  return syncFleet(client, *fleet,
                   SyncOptions{.dry_run = dry_run_,
                               .parallel = parallel,
                               .insecure = insecure_,
                               .verify_success = verify_success_,
                               .json = json_,
                               .retries = retries,
                               .delay_seconds = delay_seconds},
                   console, roots->get());
}

}  // namespace ossimar
