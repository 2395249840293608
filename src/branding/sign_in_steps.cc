#include "branding/sign_in_steps.h"

#include "input/password.h"
#include "input/password_environment.h"
#include "service/sign_in.h"
#include "util/file_system.h"

namespace ossimar {
namespace {

// A run without a person at the keyboard names its password in the
// environment; it is taken where the prompt would have been.
Result<PasswordText> TakePassword(const Console& console) {
  if (console.environment != nullptr &&
      HasPasswordInEnvironment(*console.environment)) {
    return passwordFromEnvironment(*console.environment, RealFileSystem());
  }
  return askForPassword(console.terminal, console.out);
}

}  // namespace

Status promptAndSignIn(HTTPClient& client, const std::string& server_url,
                       const std::string& user, const Console& console,
                       std::optional<Secret>& token) {
  Result<PasswordText> typed = TakePassword(console);
  if (!typed) return Fail(typed.error());
  const Secret password(*typed);

  Result<std::string> issued = getJWTToken(
      client, server_url, user, password.value(), console.out, console.err,
      console.clock);
  if (!issued) return Fail(issued.error());
  token.emplace(*issued);
  return {};
}

}  // namespace ossimar
