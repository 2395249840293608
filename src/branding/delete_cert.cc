#include <optional>
#include <ostream>

#include "branding/operations.h"
#include "branding/sign_in_steps.h"
#include "names/uuid.h"
#include "service/request.h"
#include "service/sign_in.h"
#include "util/text.h"

namespace ossimar {

Status deleteCert(HTTPClient& client, const std::string& tenant_id,
                  const std::string& user, const std::string& host_url,
                  bool skip_router_request, const Console& console) {
  if (host_url.empty()) return Fail("hosturl flag is required");
  if (tenant_id.empty()) return Fail("tenantID is required");
  if (!IsValidUUID(tenant_id)) {
    return Fail("tenantID is not a valid uuid: [" + tenant_id + "]");
  }

  std::string server_url = host_url;
  if (!skip_router_request) {
    Result<std::string> discovered =
        getHostURLBasedOnLogin(client, host_url, user);
    if (!discovered) return Fail(discovered.error());
    server_url = *discovered;
  }

  SecretString token;
  if (Status signed_in =
          promptAndSignIn(client, server_url, user, console, token);
      !signed_in) {
    return signed_in;
  }

  // The outer characters of the braced form are not examined, so the
  // tenant ID is escaped: a '#', '&' or space must not reshape the URL. The
  // service decodes exactly the text as typed.
  const std::string url = server_url + "/api/branding/v1/certificates" +
                          "?tenant_id=" + QueryEscape(tenant_id);
  RequestOutcome outcome = makeRequest(client, url, token, "DELETE",
                                       std::nullopt, console.out);
  if (!outcome.result) {
    return Wrap("failed to delete certificate", outcome.result.error());
  }

  console.out << "Certificate deleted for tenant: " << tenant_id << "\n"
              << std::flush;
  return {};
}

}  // namespace ossimar
