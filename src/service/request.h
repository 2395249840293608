#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/text.h"

namespace ossimar {

/// What an authorized request came to: the HTTP status (0 when no answer
/// arrived) and success or the error the user reads.
struct RequestOutcome {
  int status_code = 0;
  Status result;
};

/// The request that makeRequest sends: `method` to `url` with the JSON
/// Content-Type, the bearer `token` and, when given, the JSON `body`.
Result<Request> NewAuthorizedRequest(const std::string& url,
                                     std::string_view token,
                                     const std::string& method,
                                     std::optional<SecretString> body);

/// What makeRequest makes of the answer to its request (or of the failure
/// to get one). Bodies of unexpected statuses are copied to `out`; when
/// `shown` is kQuoted, the service's texts in the message are quoted as
/// needed and a body goes to `out` quoted as needed, on a line of its own.
RequestOutcome ClassifyAnswer(const Result<Response>& answer, std::ostream& out,
                              OutsideText shown = OutsideText::kAsSent);

/// Sends `method` to `url` with the bearer `token` and, when given, the
/// JSON `body`. Bodies of unexpected statuses are copied to `out`.
RequestOutcome makeRequest(HTTPClient& client, const std::string& url,
                           std::string_view token, const std::string& method,
                           std::optional<SecretString> body, std::ostream& out);

}  // namespace ossimar
