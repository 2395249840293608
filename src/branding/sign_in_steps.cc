#include "branding/sign_in_steps.h"

#include "input/password.h"
#include "service/sign_in.h"

namespace ossimar {

Status promptAndSignIn(HTTPClient& client, const std::string& server_url,
                       const std::string& user, const Console& console,
                       SecretString& token) {
  Result<SecretString> password =
      askForPassword(console.terminal, console.out);
  if (!password) return Fail(std::move(password.error()));

  Result<SecretString> issued = getJWTToken(client, server_url, user,
                                            *password, console.out, console.err);
  if (!issued) return Fail(std::move(issued.error()));
  token = std::move(*issued);
  return {};
}

}  // namespace ossimar
