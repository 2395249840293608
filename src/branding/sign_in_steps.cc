#include "branding/sign_in_steps.h"

#include "input/password.h"
#include "input/password_environment.h"
#include "service/sign_in.h"
#include "util/file_system.h"

namespace ossimar {

// A run without a person at the keyboard names its password in the
// environment; it is taken where the prompt would have been.
Result<SecretString> TakePassword(const Console& console) {
  if (console.environment != nullptr &&
      HasPasswordInEnvironment(*console.environment)) {
    return passwordFromEnvironment(*console.environment, RealFileSystem());
  }
  return askForPassword(console.terminal, console.out);
}

Status promptAndSignIn(HTTPClient& client, const std::string& server_url,
                       const std::string& user, const Console& console,
                       SecretString& token) {
  Result<PasswordText> password = TakePassword(console);
  if (!password) return Fail(std::move(password.error()));

  Result<SecretString> issued =
      getJWTToken(client, server_url, user, *password, console.out,
                  console.err, console.clock);
  if (!issued) return Fail(std::move(issued.error()));
  token = std::move(*issued);
  return {};
}

}  // namespace ossimar
