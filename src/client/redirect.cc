#include "client/redirect.h"

#include <curl/curl.h>

#include <cstring>
#include <utility>

#include "util/text.h"

namespace ossimar {

namespace {

// libcurl's comparisons ignore ASCII case alone, on every platform.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return curl_strequal(a.c_str(), b) != 0;
}

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  return curl_strnequal(text.c_str(), prefix, std::strlen(prefix)) != 0;
}

bool KeepsBody(long status) { return status == 307 || status == 308; }

// Header fields that carry credentials for the origin they were meant for.
bool IsCredential(const std::string& name) {
  return EqualsIgnoringCase(name, "Authorization") ||
         EqualsIgnoringCase(name, "Proxy-Authorization") ||
         EqualsIgnoringCase(name, "Www-Authenticate") ||
         EqualsIgnoringCase(name, "Cookie") ||
         EqualsIgnoringCase(name, "Cookie2");
}

bool CarriesCredentials(const Request& request) {
  for (const auto& header : request.headers) {
    if (IsCredential(header.first)) return true;
  }
  return false;
}

// FollowingRequest for `previous` sent to `base`, without the body.
Result<Request> FollowingWithoutBody(const Request& previous, const Url& base,
                                     long status,
                                     const std::string& location) {
  bool names_host = false;
  Result<Url> target = base.Resolve(location, &names_host);
  if (!target) return Fail(std::move(target.error()));
  const std::string target_url = target->Text();
  const std::string scheme = target->Scheme();
  if (scheme != "http" && scheme != "https") {
    return Fail("redirect to " + Quote(target_url) +
                ": unsupported protocol scheme " + Quote(scheme));
  }
  if (base.Scheme() == "https" && scheme == "http" &&
      (CarriesCredentials(previous) || !previous.body.empty())) {
    return Fail("redirect to " + Quote(target_url) +
                " refused: a request with credentials or a body does not "
                "leave https for http");
  }

  Request next;
  next.url = target_url;
  next.parsed_url = std::make_shared<const Url>(std::move(*target));
  const Url& next_url = *next.parsed_url;
  next.method = previous.method.empty() ? "GET" : previous.method;
  next.fresh_connection = previous.fresh_connection;
  next.capture_presented_leaf = previous.capture_presented_leaf;
  next.limits = previous.limits;
  const bool keeps_body = KeepsBody(status);
  if (!keeps_body && next.method != "GET" && next.method != "HEAD") {
    next.method = "GET";
  }
  // A Host given by the caller stays only while the redirect stays on the
  // same server by a relative reference.
  if (!names_host) next.host = previous.host;

  const bool origin_changed =
      base.Scheme() != scheme ||
      !EqualsIgnoringCase(base.Get(CURLUPART_HOST),
                          next_url.Get(CURLUPART_HOST).c_str()) ||
      base.Port() != next_url.Port();
  for (const auto& [name, value] : previous.headers) {
    if (!keeps_body && (StartsWithIgnoringCase(name, "Content-") ||
                        EqualsIgnoringCase(name, "Transfer-Encoding"))) {
      continue;
    }
    if (origin_changed && IsCredential(name)) continue;
    next.headers.emplace_back(name, value);
  }
  return next;
}

// The request that follows `previous`, except for the body, which is the
// caller's to copy or move: see FollowingRequest.
Result<Request> NextRequest(const Request& previous, long status,
                            const std::string& location) {
  Result<std::shared_ptr<const Url>> base = ParsedURL(previous);
  if (!base) return Fail(std::move(base.error()));
  return FollowingWithoutBody(previous, **base, status, location);
}

}  // namespace

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

Result<std::shared_ptr<const Url>> ParsedURL(const Request& request) {
  if (request.parsed_url != nullptr &&
      request.parsed_url->source() == request.url) {
    return request.parsed_url;
  }
  Result<Url> parsed = ParseRequestURL(request.url);
  if (!parsed) return Fail(std::move(parsed.error()));
  return std::make_shared<const Url>(std::move(*parsed));
}

Result<Request> FollowingRequest(const Request& previous, long status,
                                 const std::string& location) {
  Result<Request> next = NextRequest(previous, status, location);
  if (next && KeepsBody(status)) next->body = previous.body;
  return next;
}

Result<Request> FollowingRequest(Request&& previous, long status,
                                 const std::string& location) {
  Result<Request> next = NextRequest(previous, status, location);
  if (next && KeepsBody(status)) next->body = std::move(previous.body);
  return next;
}

Request SentRequest(const Request& sent) {
  Request kept;
  kept.method = sent.method;
  kept.url = sent.url;
  kept.parsed_url = sent.parsed_url;
  kept.host = sent.host;
  kept.headers = sent.headers;
  kept.fresh_connection = sent.fresh_connection;
  kept.capture_presented_leaf = sent.capture_presented_leaf;
  kept.limits = sent.limits;
  return kept;
}

Status AskRedirectHook(const CheckRedirect& hook, const Request& next,
                       const std::vector<Request>& via) {
  if (!hook) {
    if (via.size() >= kMaxRedirects) return Fail("stopped after 10 redirects");
    return {};
  }
  // A copy, so that the hook may replace itself while it runs.
  const CheckRedirect running = hook;
  return running(next, via);
}

}  // namespace ossimar
