#include "client/http_client.h"

#include <string_view>

#include "client/url.h"
#include "util/text.h"

namespace ossimar {

namespace {

// RFC 9110 token characters: what a method may be made of.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<Request> NewRequest(std::string method, std::string url,
                           SecretString body) {
  if (method.empty()) method = "GET";
  // A space or line break in the method would alter the request line: "GET /x" is refused at its
  // space.
  for (const char c : method) {
    if (!IsTokenChar(c)) {
      return Fail("invalid method " + Quote(method));
    }
  }
  Result<Url> parsed = ParseRequestURL(url);
  if (!parsed) return Fail(std::move(parsed.error()));
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.parsed_url = std::make_shared<const Url>(std::move(*parsed));
  request.body = std::move(body);
  return request;
}

Result<Response> HTTPClient::Get(const std::string& url) {
  Result<Request> request = NewRequest("GET", url, "");
  if (!request) return Fail(std::move(request.error()));
  return Do(*request);
}

Result<Response> HTTPClient::Post(const std::string& url,
                                  const std::string& content_type,
                                  SecretString body) {
  Result<Request> request = NewRequest("POST", url, std::move(body));
  if (!request) return Fail(std::move(request.error()));
  request->headers.emplace_back("Content-Type", content_type);
  return Do(*request);
}

std::vector<Result<Response>> HTTPClient::DoMany(
    const std::vector<Request>& requests, int /*parallel*/) {
  std::vector<Result<Response>> answers;
  answers.reserve(requests.size());
  // A failed request still takes its place, so answers[i] belongs to requests[i].
  for (const Request& request : requests) answers.push_back(Do(request));
  return answers;
}

void HTTPClient::DoEach(const std::vector<Request>& requests, int parallel,
                        const AnswerSink& sink, const Chore& chore,
                        const StartNotice& started) {
  while (chore && chore()) {
  }
  if (started) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      started(i);
      sink(i, std::move(DoMany({requests[i]}, parallel).front()));
    }
    return;
  }
  std::vector<Result<Response>> answers = DoMany(requests, parallel);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    sink(i, std::move(answers[i]));
  }
}

void HTTPClient::DoEachMade(std::size_t count, const RequestMaker& make,
                            int parallel, const AnswerSink& sink,
                            const Chore& chore) {
  std::vector<Request> requests;
  requests.reserve(count);
  for (std::size_t i = 0; i < count; ++i) requests.push_back(make(i));
  DoEach(requests, parallel, sink, chore);
}

}  // namespace ossimar
