#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// Asks the entry host which data centre serves `login`; returns its
/// server URL exactly as received.
Result<std::string> getHostURLBasedOnLogin(HTTPClient& client,
                                           const std::string& entry_url,
                                           const std::string& login);

/// Signs in with a password grant and returns the id token. A rejected
/// sign-in copies the service's answer to `out`; each redirect of the token
/// request is logged to `log`, stamped with the local time of `clock`.
Result<SecretString> getJWTToken(HTTPClient& client,
                                 const std::string& server_url,
                                 const std::string& user,
                                 std::string_view password, std::ostream& out,
                                 std::ostream& log,
                                 Clock& clock = SystemClock());

}  // namespace ossimar
