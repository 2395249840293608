#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "util/error.h"

namespace ossimar {

/// Checks that `url` is an absolute http or https URL that libcurl accepts
/// as written (no scheme is guessed).
Status CheckRequestURL(const std::string& url);

/// A URL held by libcurl's parser.
class Url {
 public:
  /// Parses an absolute URL of any scheme. Fails with "parse %q: reason".
  static Result<Url> Parse(const std::string& text);

  /// Resolves a Location value, absolute or relative, against this URL the
  /// way libcurl does when it follows redirects itself.
  Result<Url> Resolve(const std::string& reference) const;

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
};

}  // namespace ossimar
