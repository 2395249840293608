#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ossimar {

class Url;

/// Parses `url`, which must be an absolute http or https URL that libcurl
/// accepts as written (no scheme is guessed).
Result<Url> ParseRequestURL(const std::string& url);

/// The scheme of a URL reference, in lower case, "" when the reference has
/// none (a bare host name, a path); nullopt when the text is not a URL
/// reference at all. Lenient as a generic parser is: what follows a scheme
/// and does not start with "/" is taken as it is ("localhost:8080" has the
/// scheme "localhost"); an authority ("//...") must be one that Url::Parse
/// accepts.
std::optional<std::string> SchemeOfReference(std::string_view text);

/// A URL held by libcurl's parser.
class Url {
 public:
  /// Parses an absolute URL of any scheme. Fails with "parse %q: reason".
  static Result<Url> Parse(const std::string& text);

  /// The text this URL was parsed from (for a resolved reference, the
  /// resolved URL).
  const std::string& source() const { return source_; }
  /// The scheme in lower case.
  std::string Scheme() const { return Get(CURLUPART_SCHEME); }
  /// The port, or the scheme's default port when the URL names none.
  std::string Port() const { return Get(CURLUPART_PORT, CURLU_DEFAULT_PORT); }
  /// An independent copy.
  Result<Url> Copy() const;

  /// Resolves a Location value, absolute or relative, against this URL the
  /// way libcurl does when it follows redirects itself. When `names_host`
  /// is given, sets it to whether the reference names its own host
  /// (absolute or scheme-relative) rather than a path on this URL's one.
  Result<Url> Resolve(const std::string& reference,
                      bool* names_host = nullptr) const;

  /// The part, or "" when the URL has none. `flags` as for curl_url_get.
  std::string Get(CURLUPart part, unsigned int flags = 0) const;
  /// Replaces one part; fails with libcurl's reason.
  Status Set(CURLUPart part, const std::string& value);
  /// The whole URL.
  std::string Text() const { return Get(CURLUPART_URL); }
  /// Host, plus ":port" when the URL names a port: what a Host header
  /// carries.
  std::string Authority() const;

 private:
  struct Deleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  explicit Url(CURLU* handle) : handle_(handle) {}

  std::unique_ptr<CURLU, Deleter> handle_;
  std::string source_;
};

}  // namespace ossimar
