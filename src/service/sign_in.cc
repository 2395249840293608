#include "service/sign_in.h"

#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "client/url.h"
#include "service/log_time.h"
#include "service/records.h"
#include "util/secret.h"
#include "util/text.h"

namespace ossimar {

namespace {

// How deeply the token request's redirect hook may nest its own sends.
constexpr int kMaxNestedRedirects = 10;

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Every "%" starts an escape of two hexadecimal digits.
bool HasValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Whether libcurl accepts `authority` (user information, host and port)
// as the authority of a URL.
bool IsValidAuthority(std::string_view authority) {
  return Url::Parse("http://" + std::string(authority) + "/").has_value();
}

// Parses the entry URL just far enough to know its scheme; returns the
// scheme in lower case (empty when the URL has none), or nullopt when the
// text is not a URL.
//
// The rules are those of a lenient generic parser: a scheme is a letter
// followed by letters, digits, "+", "-" or "." and a colon; without one the
// text is a relative reference, so a bare host name is a valid URL that has
// no scheme. Rejected are control characters, a colon at the start, a
// malformed "%" escape outside the query, a colon in the first segment of a
// relative path, and an authority ("//...") whose host or port libcurl
// refuses (an unclosed "[", a port that is not a number up to 65535, a
// space in the host). After a scheme, anything not starting with "/" is
// opaque and taken as it is ("localhost:8080" has the scheme "localhost").
std::optional<std::string> ParseScheme(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
  }
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!HasValidEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  std::string scheme;
  if (!rest.empty() && IsAsciiLetter(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() &&
           (IsAsciiLetter(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') ||
            rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      for (const char c : rest.substr(0, i)) {
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      rest.remove_prefix(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return std::nullopt;  // a colon with no scheme before it
  }
  if (!scheme.empty() && !rest.starts_with('/')) return scheme;  // opaque

  rest = rest.substr(0, rest.find('?'));
  if (scheme.empty() && !rest.starts_with('/') &&
      rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (rest.starts_with("//") && !(scheme.empty() && rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (!authority.empty() && !IsValidAuthority(authority)) {
      return std::nullopt;
    }
  }
  if (!HasValidEscapes(rest)) return std::nullopt;
  return scheme;
}

// Counts one level of nesting for as long as it lives, so the count
// drops however the nested send returns.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

Result<std::string> getHostURLBasedOnLogin(HTTPClient& client,
                                           const std::string& entry_url,
                                           const std::string& login) {
  if (entry_url.empty()) return Fail("hosturl flag is required");
  const std::optional<std::string> scheme = ParseScheme(entry_url);
  if (!scheme) return Fail("hosturl is not a valid url: [" + entry_url + "]");
  if (*scheme != "http" && *scheme != "https") {
    return Fail("invalid scheme on hostURL: [" + *scheme + "]");
  }

  // The entry URL goes out as typed, not in a parsed and rebuilt form.
  const std::string url =
      entry_url + "/api/1/accounts/?login=" + QueryEscape(login);
  Result<Response> response = client.Get(url);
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
    return Wrap("failed to unmarshal json for hostURL",
                std::move(record.error()));
  }
  return std::move(record->ServerURL);
}

Result<std::string> getJWTToken(HTTPClient& client,
                                const std::string& server_url,
                                const std::string& user,
                                const std::string& password, std::ostream& out,
                                std::ostream& log, Clock& clock) {
  std::string escaped_user = QueryEscape(user);
  std::string escaped_password = QueryEscape(password);
  std::string form;
  form.reserve(64 + escaped_user.size() + escaped_password.size());
  form += "grant_type=password&username=";
  form += escaped_user;
  form += "&password=";
  form += escaped_password;
  form += "&client_id=backupAgent";
  Wipe(escaped_password);

  // Each redirect is logged and its target is sent the request once by the
  // hook itself before the client follows the redirect as usual. The hook
  // may outlive this call (it stays installed after a transport failure),
  // so it captures only the client, the log stream and clock of the run
  // and a shared depth counter.
  auto depth = std::make_shared<int>(0);
  client.SetCheckRedirect(
      [&client, &log, &clock, depth](const Request& next,
                             const std::vector<Request>&) -> Status {
        if (*depth >= kMaxNestedRedirects) {
          return Fail("token request redirected too many times");
        }
        log << LogTimestamp(clock.Now()) << ' ' << next.url << '\n';
        log.flush();
        DepthGuard nested(*depth);
        Result<Response> response = client.Do(next);
        if (!response) return Fail(std::move(response.error()));
        return {};
      });

  // Moved, not copied: the only copy of the form with the password is the
  // one the request owns.
  Result<Response> response = client.Post(
      server_url + "/api/idp/v1/token",
      "application/x-www-form-urlencoded; charset=utf-8", std::move(form));
  if (!response) return Fail(std::move(response.error()));
  client.SetCheckRedirect({});

  if (response->status_code != 200) {
    out.write(response->body.data(),
              static_cast<std::streamsize>(response->body.size()));
    return Fail("failed to login");
  }
  Result<TokenResponse> token = DecodeTokenResponse(response->body);
  Wipe(response->body);
  if (!token) return Fail(std::move(token.error()));
  return std::move(token->IDtoken);
}

}  // namespace ossimar
