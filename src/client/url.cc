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
  return url;
}

Result<Url> Url::Resolve(const std::string& reference) const {
  Url resolved(curl_url_dup(handle_.get()));
  if (!resolved.handle_) return Fail("out of memory");
  const CURLUcode rc = curl_url_set(
      resolved.handle_.get(), CURLUPART_URL, reference.c_str(),
      CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail("parse redirect location " + Quote(reference) + ": " +
                Reason(rc));
  }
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
  return {};
}

std::string Url::Authority() const {
  std::string authority = Get(CURLUPART_HOST);
  const std::string port = Get(CURLUPART_PORT);
  if (!port.empty()) authority += ":" + port;
  return authority;
}

Status CheckRequestURL(const std::string& url) {
  Result<Url> parsed = Url::Parse(url);
  if (!parsed) return Fail(std::move(parsed.error()));
  // libcurl reports the scheme in lower case.
  const std::string scheme = parsed->Get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(scheme));
  }
  return {};
}

}  // namespace ossimar
