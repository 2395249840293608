#include "branding/sign_in_steps.h"

#include "input/password.h"
#include "service/sign_in.h"

namespace ossimar {

Status promptAndSignIn(HTTPClient& client, const std::string& server_url,
                       const std::string& user, const Console& console,
                       std::optional<Secret>& token) {
  Result<std::string> typed = askForPassword(console.terminal, console.out);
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
