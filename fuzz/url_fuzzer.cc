// Feeds a method and a URL from the input to the request check, the entry
// URL check of discovery and the resolution of redirect targets.
//
// NewRequest: an accepted request keeps method and URL as given (an empty
// method becomes GET), its method is an HTTP token and its URL starts with
// "http:" or "https:" in any letter case and holds no space or control
// character; a refusal names the method or the URL.
//
// getHostURLBasedOnLogin: either it fails with one of its own messages
// (the scheme it names being the one the URL starts with) and sends
// nothing, or the URL starts with "http:" or "https:" and the one request
// sent is the discovery request built from the URL as typed.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "client/http_client.h"
#include "client/url.h"
#include "service/sign_in.h"
#include "support/fakes.h"
#include "util/text.h"

namespace ossimar::fuzz {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lower;
}

// The scheme the text starts with ("" for none): a letter, then letters,
// digits, "+", "-" or ".", then a colon.
std::string SchemeOf(std::string_view text) {
  const auto is_letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (text.empty() || !is_letter(text[0])) return "";
  std::size_t end = 1;
  while (end < text.size() &&
         (is_letter(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
          text[end] == '+' || text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  if (end == text.size() || text[end] != ':') return "";
  return Lower(text.substr(0, end));
}

bool IsHttp(std::string_view url) {
  const std::string scheme = SchemeOf(url);
  return scheme == "http" || scheme == "https";
}

bool IsToken(std::string_view method) {
  for (const char c : method) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool HasSpaceOrControl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

void CheckNewRequest(const std::string& method, const std::string& url,
                     std::string_view input) {
  const Result<Request> request = NewRequest(method, url, "body");
  if (!request) {
    const std::string& message = request.error().message();
    if (!IsToken(method)) {
      FUZZ_CHECK(message == "invalid method " + Quote(method), input, message);
      return;
    }
    if (message.starts_with("parse ")) {
      FUZZ_CHECK(message.starts_with("parse " + Quote(url) + ": "), input,
                 message);
      return;
    }
    // libcurl's idea of a scheme is a little wider (it may start with a
    // digit); the URL must start with the scheme named.
    const std::string_view kPrefix = "unsupported protocol scheme \"";
    FUZZ_CHECK(message.starts_with(kPrefix) && message.ends_with('"'), input,
               message);
    const std::string scheme =
        message.substr(kPrefix.size(), message.size() - kPrefix.size() - 1);
    FUZZ_CHECK(Lower(url).starts_with(scheme + ":"), input, message);
    FUZZ_CHECK(scheme != "http" && scheme != "https", input, message);
    return;
  }
  FUZZ_CHECK(IsToken(method), input, method);
  FUZZ_CHECK(request->method == (method.empty() ? "GET" : method), input);
  FUZZ_CHECK(request->url == url, input);
  FUZZ_CHECK(request->body == "body", input);
  FUZZ_CHECK(request->headers.empty() && request->host.empty(), input);
  FUZZ_CHECK(IsHttp(url), input, url);
  FUZZ_CHECK(!HasSpaceOrControl(url), input, url);
}

void CheckDiscovery(const std::string& url, std::string_view input) {
  testing::ScriptedHTTPClient client;
  client.Answer(200, R"({"server_url":"https://dc.example"})");
  const Result<std::string> server_url =
      getHostURLBasedOnLogin(client, url, "user name");
  if (server_url) {
    FUZZ_CHECK(*server_url == "https://dc.example", input);
    FUZZ_CHECK(IsHttp(url), input, url);
    FUZZ_CHECK(client.requests.size() == 1, input);
    FUZZ_CHECK(client.requests[0].method == "GET", input);
    FUZZ_CHECK(
        client.requests[0].url == url + "/api/1/accounts/?login=user+name",
        input, client.requests[0].url);
    return;
  }
  const std::string& message = server_url.error().message();
  FUZZ_CHECK(client.requests.empty(), input, message);
  if (url.empty()) {
    FUZZ_CHECK(message == "hosturl flag is required", input, message);
    return;
  }
  if (message.starts_with("invalid scheme on hostURL: [")) {
    const std::string scheme = SchemeOf(url);
    FUZZ_CHECK(message == "invalid scheme on hostURL: [" + scheme + "]", input,
               message);
    FUZZ_CHECK(scheme != "http" && scheme != "https", input, message);
    return;
  }
  if (message.starts_with("failed to get hostURL from accounts login: ")) {
    // Accepted here, then refused by the request check.
    FUZZ_CHECK(IsHttp(url), input, message);
    return;
  }
  FUZZ_CHECK(message == "hosturl is not a valid url: [" + url + "]", input,
             message);
}

void CheckRedirectTarget(const std::string& location, std::string_view input) {
  static const Result<Url> base =
      Url::Parse("https://dc.example:8443/api/idp/v1/token?x=1");
  const Result<Url> target = base->Resolve(location);
  if (target) FUZZ_CHECK(!target->Text().empty(), input, location);
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace fuzz = ossimar::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider provider(data, size);
  const std::string method = provider.ConsumeRandomLengthString(16);
  const std::string url = provider.ConsumeRemainingBytesAsString();
  fuzz::CheckNewRequest(method, url, input);
  fuzz::CheckDiscovery(url, input);
  fuzz::CheckRedirectTarget(url, input);
  return 0;
}
