#include "service/sign_in.h"

#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "client/time_limits.h"
#include "client/url.h"
#include "service/log_time.h"
#include "service/records.h"
#include "util/secret.h"
#include "util/text.h"

namespace ossimar {

namespace {

// How many nested sends the token request's redirect hook makes in all for
// one token request. Each nested send follows the rest of the chain again,
// so a chain of n redirects asks for 2^n - 1 of them: one and two
// redirects (1 and 3) and three (7) fit, a longer chain or a loop ends
// with an error after at most this many.
constexpr int kMaxNestedSends = 10;

// The token request: `form` to `url`, within the service's time limits.
Result<Response> PostForm(HTTPClient& client, const std::string& url,
                          SecretString form) {
  Result<Request> request = NewRequest("POST", url, std::move(form));
  if (!request) return Fail(std::move(request.error()));
  request->headers.emplace_back(
      "Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request->limits = kServiceLimits;
  return client.Do(*request);
}

}  // namespace

Result<std::string> getHostURLBasedOnLogin(HTTPClient& client,
                                           const std::string& entry_url,
                                           const std::string& login,
                                           OutsideText shown) {
  const bool quoted = shown == OutsideText::kQuoted;
  const auto show = [quoted](const std::string& text) {
    return quoted ? PlainOrQuoted(text) : text;
  };
  if (entry_url.empty()) return Fail("hosturl flag is required");
  const std::optional<std::string> scheme = SchemeOfReference(entry_url);
  if (!scheme) {
    return Fail("hosturl is not a valid url: [" + show(entry_url) + "]");
  }
  if (*scheme != "http" && *scheme != "https") {
    return Fail("invalid scheme on hostURL: [" + show(*scheme) + "]");
  }

  // The entry URL goes out as typed, not in a parsed and rebuilt form.
  const std::string url =
      entry_url + "/api/1/accounts/?login=" + QueryEscape(login);
  Result<Request> request = NewRequest("GET", url, "");
  if (!request) {
    return Wrap("failed to get hostURL from accounts login",
                std::move(request.error()));
  }
  request->limits = kServiceLimits;
  Result<Response> response = client.Do(*request);
  if (!response) {
    return Wrap("failed to get hostURL from accounts login",
                std::move(response.error()));
  }
  if (response->status_code != 200) {
    return Fail("get hostURL status was: " +
                std::to_string(response->status_code));
  }
  Result<LoginResponse> record = DecodeLoginResponse(response->body);
  if (!record) {
    Error cause = quoted ? Error(show(record.error().message()))
                         : std::move(record.error());
    return Wrap("failed to unmarshal json for hostURL", std::move(cause));
  }
  return std::move(record->ServerURL);
}

Result<SecretString> getJWTToken(HTTPClient& client,
                                 const std::string& server_url,
                                 const std::string& user,
                                 std::string_view password, std::ostream& out,
                                 std::ostream& log, Clock& clock,
                                 OutsideText shown) {
  const bool quoted = shown == OutsideText::kQuoted;
  SecretString form = "grant_type=password&username=";
  form.reserve(64 + QueryEscapedSize(user) + QueryEscapedSize(password));
  AppendQueryEscaped(form, user);
  form += "&password=";
  AppendQueryEscaped(form, password);
  form += "&client_id=backupAgent";

  // Each redirect is logged and its target is sent the request once by the
  // hook itself before the client follows the redirect as usual. The hook
  // may outlive this call (it stays installed after a transport failure),
  // so it captures only the client, the log stream and clock of the run
  // and a shared count of its nested sends.
  auto sends = std::make_shared<int>(0);
  client.SetCheckRedirect(
      [&client, &log, &clock, sends, quoted](
          const Request& next, const std::vector<Request>&) -> Status {
        if (*sends >= kMaxNestedSends) {
          return Fail("token request redirected too many times");
        }
        ++*sends;
        log << LogTimestamp(clock.Now()) << ' '
            << (quoted ? PlainOrQuoted(next.url) : next.url) << '\n';
        log.flush();
        Result<Response> response = client.Do(next);
        if (!response) return Fail(std::move(response.error()));
        return {};
      });

  // Moved, not copied: the only copy of the form with the password is the
  // one the request owns.
  Result<Response> response = PostForm(
      client, server_url + "/api/idp/v1/token", std::move(form));
  // The count is per token request: a hook left installed starts afresh.
  *sends = 0;
  if (!response) return Fail(std::move(response.error()));
  client.SetCheckRedirect({});

  if (response->status_code != 200) {
    if (!quoted) {
      out.write(response->body.data(),
                static_cast<std::streamsize>(response->body.size()));
    } else {
      out << BodyLine(response->body);
    }
    return Fail("failed to login");
  }
  Result<TokenResponse> token = DecodeTokenResponse(response->body);
  if (!token) {
    // The parser's message may cite the body's bytes.
    if (quoted) return Fail(PlainOrQuoted(token.error().message()));
    return Fail(std::move(token.error()));
  }
  return std::move(token->IDtoken);
}

}  // namespace ossimar
