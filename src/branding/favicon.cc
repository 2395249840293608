#include <optional>
#include <ostream>

#include "branding/operations.h"
#include "branding/sign_in_steps.h"
#include "input/files.h"
#include "service/records.h"
#include "service/request.h"
#include "service/sign_in.h"

namespace ossimar {

Status uploadFavicon(HTTPClient& client, const std::string& icon_file,
                     const std::string& cname, const std::string& host_url,
                     const std::string& user, const Console& console) {
  Result<std::string> server_url =
      getHostURLBasedOnLogin(client, host_url, user);
  if (!server_url) return Fail(server_url.error());

  SecretString token;
  if (Status signed_in =
          promptAndSignIn(client, *server_url, user, console, token);
      !signed_in) {
    return signed_in;
  }

  // Icons can be large: the Base64 is written straight into the body,
  // which is allocated once; the icon is released as soon as it is
  // encoded, and the body is moved, not copied, into the request.
  SecretString body;
  {
    Result<std::string> icon = getFileData(icon_file);
    if (!icon) return Wrap("failed to get favicon data", icon.error());
    body = FaviconRequestJSON(*icon, cname);
  }
  RequestOutcome outcome =
      makeRequest(client, *server_url + "/api/branding/v1/favicon",
                  token, "POST", std::move(body), console.out);
  if (!outcome.result) {
    return Wrap("failed to upload favicon", outcome.result.error());
  }

  console.out << std::flush;
  console.err << outcome.status_code << "\n" << std::flush;
  return {};
}

}  // namespace ossimar
