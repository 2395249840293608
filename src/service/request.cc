#include "service/request.h"

#include <ostream>
#include <utility>

#include "service/records.h"
#include "util/secret.h"

namespace ossimar {

namespace {

bool IsSuccess(int status) { return status == 200 || status == 204; }

// Statuses whose body is an ErrorResponse.
bool CarriesErrorResponse(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 ||
         status == 415;
}

}  // namespace

RequestOutcome makeRequest(HTTPClient& client, const std::string& url,
                           const std::string& token, const std::string& method,
                           std::optional<std::string> body, std::ostream& out) {
  Result<Request> built =
      NewRequest(method, url, body ? std::move(*body) : std::string());
  if (!built) return {0, Fail(std::move(built.error()))};
  Request& request = *built;
  request.headers.emplace_back("Content-Type",
                               "application/json; charset=utf-8");
  request.headers.emplace_back("Authorization", "Bearer " + token);

  Result<Response> response = client.Do(request);
  // The header copy holding the token is ours, and so is the body, which
  // may carry a private key.
  Wipe(request.headers.back().second);
  Wipe(request.body);
  if (!response) return {0, Fail(std::move(response.error()))};

  const int status = response->status_code;
  if (IsSuccess(status)) return {status, {}};
  if (CarriesErrorResponse(status)) {
    Result<ErrorResponse> record = DecodeErrorResponse(response->body);
    if (!record) {
      return {status, Wrap("failed to unmarshal response body",
                           std::move(record.error()))};
    }
    return {status,
            Fail("failed to make request: [" + FormatFields(*record) + "]")};
  }
  out.write(response->body.data(),
            static_cast<std::streamsize>(response->body.size()));
  return {status, Fail("failed to make request")};
}

}  // namespace ossimar
