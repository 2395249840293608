#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/text.h"

namespace ossimar {

/// Asks the entry host which data centre serves `login`; returns its
/// server URL exactly as received. With `shown` kQuoted, the entry URL and
/// the service's answer are quoted as needed in a message.
Result<std::string> getHostURLBasedOnLogin(
    HTTPClient& client, const std::string& entry_url, const std::string& login,
    OutsideText shown = OutsideText::kAsSent);

/// Signs in with a password grant and returns the id token. A rejected
/// sign-in copies the service's answer to `out`; each redirect of the token
/// request is logged to `log`, stamped with the local time of `clock`.
/// With `shown` kQuoted, the answer and each redirect's target are quoted
/// as needed, and the answer ends its line.
Result<SecretString> getJWTToken(
    HTTPClient& client, const std::string& server_url, const std::string& user,
    std::string_view password, std::ostream& out, std::ostream& log,
    Clock& clock = SystemClock(), OutsideText shown = OutsideText::kAsSent);

}  // namespace ossimar
