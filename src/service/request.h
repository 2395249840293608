#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "client/http_client.h"
#include "util/error.h"

namespace ossimar {

/// What an authorized request came to: the HTTP status (0 when no answer
/// arrived) and success or the error the user reads.
struct RequestOutcome {
  int status_code = 0;
  Status result;
};

/// Sends `method` to `url` with the bearer `token` and, when given, the
/// JSON `body`, which is wiped once sent. Bodies of unexpected statuses are
/// copied to `out`.
RequestOutcome makeRequest(HTTPClient& client, const std::string& url,
                           const std::string& token, const std::string& method,
                           std::optional<std::string> body, std::ostream& out);

}  // namespace ossimar
