#include "client/url.h"

#include <cctype>

#include "util/text.h"

namespace ossimar {

namespace {

// libcurl's reasons start with a capital; messages here do not.
std::string Reason(CURLUcode rc) {
  std::string reason = curl_url_strerror(rc);
  if (!reason.empty()) {
    reason[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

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

}  // namespace

Result<Url> Url::Parse(const std::string& text) {
  // libcurl reads a C string: after a NUL it would see a shorter URL than
  // the one checked here and later shown.
  if (text.find('\0') != std::string::npos) {
    return Fail("parse " + Quote(text) + ": " + Reason(CURLUE_MALFORMED_INPUT));
  }
  Url url(curl_url());
  if (!url.handle_) return Fail("out of memory");
  // No CURLU_GUESS_SCHEME: a URL without a scheme is an error, not http.
  const CURLUcode rc = curl_url_set(url.handle_.get(), CURLUPART_URL,
                                    text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("parse " + Quote(text) + ": " + Reason(rc));
  url.source_ = text;
  return url;
}

Result<Url> Url::Copy() const {
  Url copy(curl_url_dup(handle_.get()));
  if (!copy.handle_) return Fail("out of memory");
  copy.source_ = source_;
  return copy;
}

Result<Url> Url::Resolve(const std::string& reference,
                         bool* names_host) const {
  constexpr unsigned int kFlags =
      CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  // An absolute reference is one that parses on its own. The same parse
  // gives the target, so what counts as absolute here is exactly what
  // libcurl resolves as absolute.
  Url absolute(curl_url());
  if (!absolute.handle_) return Fail("out of memory");
  if (curl_url_set(absolute.handle_.get(), CURLUPART_URL, reference.c_str(),
                   kFlags) == CURLUE_OK) {
    if (names_host != nullptr) *names_host = true;
    absolute.source_ = absolute.Text();
    return absolute;
  }

  Url resolved(curl_url_dup(handle_.get()));
  if (!resolved.handle_) return Fail("out of memory");
  const CURLUcode rc = curl_url_set(resolved.handle_.get(), CURLUPART_URL,
                                    reference.c_str(), kFlags);
  if (rc != CURLUE_OK) {
    return Fail("parse redirect location " + Quote(reference) + ": " +
                Reason(rc));
  }
  if (names_host != nullptr) *names_host = reference.starts_with("//");
  resolved.source_ = resolved.Text();
  return resolved;
}

std::string Url::Get(CURLUPart part, unsigned int flags) const {
  char* value = nullptr;
  if (curl_url_get(handle_.get(), part, &value, flags) != CURLUE_OK) {
    return "";
  }
  std::string text = value;
  curl_free(value);
  return text;
}

Status Url::Set(CURLUPart part, const std::string& value) {
  const CURLUcode rc = curl_url_set(handle_.get(), part, value.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(Reason(rc));
  source_ = Text();
  return {};
}

std::string Url::Authority() const {
  std::string authority = Get(CURLUPART_HOST);
  const std::string port = Get(CURLUPART_PORT);
  if (!port.empty()) authority += ":" + port;
  return authority;
}

Result<Url> ParseRequestURL(const std::string& url) {
  Result<Url> parsed = Url::Parse(url);
  if (!parsed) return Fail(std::move(parsed.error()));
  // libcurl reports the scheme in lower case.
  const std::string scheme = parsed->Scheme();
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(scheme));
  }
  return parsed;
}

// libcurl's parser wants an absolute URL and does not check escapes; a
// reference may have no scheme, or no authority after one. The rules are
// those of a lenient generic parser: a scheme is a letter followed by
// letters, digits, "+", "-" or "." and a colon; without one the text is a
// relative reference, so a bare host name is a valid reference without a
// scheme. Rejected are control characters, a colon at the start, a
// malformed "%" escape outside the query, a colon in the first segment of
// a relative path, and an authority whose host or port libcurl refuses (an
// unclosed "[", a port that is not a number up to 65535, a space in the
// host).
std::optional<std::string> SchemeOfReference(std::string_view text) {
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
    // The authority (user information, host and port) as libcurl takes it.
    if (!authority.empty() &&
        !Url::Parse("http://" + std::string(authority) + "/").has_value()) {
      return std::nullopt;
    }
  }
  if (!HasValidEscapes(rest)) return std::nullopt;
  return scheme;
}

}  // namespace ossimar
