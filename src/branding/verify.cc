#include <chrono>
#include <optional>
#include <ostream>
#include <string_view>

#include "branding/operations.h"
#include "probe/served.h"
#include "progress/countdown.h"
#include "util/text.h"
#include "x509/presented_chain.h"

namespace ossimar {

Status verifyBrandingUpdated(HTTPClient& client, const std::string& server_url,
                             const std::string& cname, int retries,
                             int delay_seconds, std::ostream& out,
                             const std::string& expected_leaf_der,
                             const Waiting& waiting) {
  // The branded endpoint must present the tenant's certificate for the
  // custom domain, so the domain is both the TLS server name and the Host.
  client.SetServerName(cname);
  const std::string branded_host = BrandedHost(server_url);

  out << "waiting for branding settings to update\n" << std::flush;

  std::optional<Error> last_error;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    WaitWithCountdown(waiting.clock, std::chrono::seconds(delay_seconds),
                      attempt + 1, retries + 1, waiting.countdown);

    Result<Request> probe = NewRequest("GET", "https://" + branded_host, "");
    if (!probe) return Fail(probe.error());
    probe->host = cname;
    // Each attempt judges the certificate served now, not one a kept
    // connection was shown before the service switched.
    probe->fresh_connection = true;
    // A renewal replaces a certificate that is still valid for the name:
    // only the uploaded one being served proves the change took effect.
    probe->capture_presented_leaf = !expected_leaf_der.empty();
    probe->limits = waiting.probe_limits;

    Result<Response> answer = client.Do(*probe);
    if (answer && answer->status_code == 200 &&
        (expected_leaf_der.empty() ||
         LeafOfPresentedChain(answer->presented_chain_der) ==
             expected_leaf_der)) {
      out << "\n"
          << "New branding settings have been successfully updated for the "
             "provided certificate.\n"
          << "Please create a CNAME record for your domain that will point to "
          << Quote(branded_host) << ".\n"
          << std::flush;
      return {};
    }
    out << "branding settings have not been updated yet\n" << std::flush;
    // Only a failure of the last attempt is worth reporting: an answer,
    // even a wrong one, means the endpoint was reached.
    if (answer) {
      last_error.reset();
    } else {
      last_error = answer.error();
    }
  }

  if (last_error) return Wrap("ran out of retries with error", *last_error);
  return Fail("ran out of retries checking for updated branding settings");
}

}  // namespace ossimar
