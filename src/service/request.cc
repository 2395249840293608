#include "service/request.h"

#include <ostream>
#include <utility>

#include "client/time_limits.h"
#include "service/records.h"
#include "util/text.h"

namespace ossimar {

namespace {

bool IsSuccess(int status) { return status == 200 || status == 204; }

// Statuses whose body is an ErrorResponse.
bool CarriesErrorResponse(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 ||
         status == 415;
}

}  // namespace

Result<Request> NewAuthorizedRequest(const std::string& url,
                                     std::string_view token,
                                     const std::string& method,
                                     std::optional<SecretString> body) {
  Result<Request> built =
      NewRequest(method, url, body ? std::move(*body) : SecretString());
  if (!built) return built;
  Request& request = *built;
  request.limits = kServiceLimits;
  request.headers.emplace_back("Content-Type",
                               "application/json; charset=utf-8");
  SecretString authorization = "Bearer ";
  authorization += token;
  request.headers.emplace_back("Authorization", std::move(authorization));
  return built;
}

RequestOutcome ClassifyAnswer(const Result<Response>& answer, std::ostream& out,
                              OutsideText shown) {
  const bool quoted = shown == OutsideText::kQuoted;
  if (!answer) return {0, Fail(answer.error())};

  const int status = answer->status_code;
  if (IsSuccess(status)) return {status, {}};
  if (CarriesErrorResponse(status)) {
    Result<ErrorResponse> record = DecodeErrorResponse(answer->body);
    if (!record) {
      // The parser's message may cite the body's bytes.
      Error cause = quoted ? Error(PlainOrQuoted(record.error().message()))
                           : std::move(record.error());
      return {status,
              Wrap("failed to unmarshal response body", std::move(cause))};
    }
    return {status, Fail("failed to make request: [" +
                         FormatFields(*record, shown) + "]")};
  }
  if (quoted) {
    out << BodyLine(answer->body);
  } else {
    out.write(answer->body.data(),
              static_cast<std::streamsize>(answer->body.size()));
  }
  return {status, Fail("failed to make request")};
}

RequestOutcome makeRequest(HTTPClient& client, const std::string& url,
                           std::string_view token, const std::string& method,
                           std::optional<SecretString> body, std::ostream& out) {
  Result<Request> request =
      NewAuthorizedRequest(url, token, method, std::move(body));
  if (!request) return {0, Fail(std::move(request.error()))};
  return ClassifyAnswer(client.Do(*request), out);
}

}  // namespace ossimar
