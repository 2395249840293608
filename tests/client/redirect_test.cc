/*
 * Checks how the request that follows a redirect is derived from the one that was redirected:
 * which headers, host and body it carries, and when it is refused. Three tests run tables, where
 * each row builds a request with NewRequest, passes it with a status and a location to
 * FollowingRequest, and compares the result or the error. The last test takes one request through
 * a copying call, SentRequest and a moving call, so the order of its steps matters. No server is
 * started; the requests are only built and inspected.
 */
#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossimar {
namespace {

// The header names of a request, in order.
std::vector<std::string> Names(const Request& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  return names;
}

TEST(RedirectPolicyTest, CredentialsStayOnlyWhileSchemeHostAndPortStay) {
  struct Case {
    std::string from;
    std::string location;
    std::vector<std::string> kept;
  };
  // X-Trace stands in both lists because it is no credential and must survive a change of origin.
  // The lists are compared as vectors, so the order of the headers counts too.
  const std::vector<std::string> all = {"Authorization", "Cookie", "Cookie2",
                                        "Proxy-Authorization", "X-Trace"};
  const std::vector<std::string> none = {"X-Trace"};
  const Case cases[] = {
      {"https://h.example/x", "/y", all},
      {"https://h.example/x", "https://H.EXAMPLE/y", all},
      {"https://h.example/x", "https://h.example:443/y", all},
      {"http://h.example/x", "http://h.example:80/y", all},
      {"https://h.example:8443/x", "//h.example:8443/y", all},
      {"https://h.example/x", "https://h.example:8443/y", none},
      {"https://h.example:8443/x", "https://h.example/y", none},
      {"https://h.example/x", "https://other.example/y", none},
      {"https://h.example/x", "//other.example/y", none},
      // The scheme alone changes: same host, same port.
      {"http://h.example:443/x", "https://h.example/y", none},
      {"http://h.example/x", "https://h.example/y", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    Result<Request> request = NewRequest("GET", c.from, "");
    ASSERT_TRUE(request.has_value()) << request.error().message();
    request->headers = {{"Authorization", "Bearer t0ken"},
                        {"Cookie", "session=1"},
                        {"Cookie2", "$Version=1"},
                        {"Proxy-Authorization", "Basic cDpx"},
                        {"X-Trace", "7"}};
    Result<Request> next = FollowingRequest(*request, 302, c.location);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(Names(*next), c.kept);
    // Comparing names would not notice an altered value. Where the header was dropped, the loop
    // has nothing to check.
    for (const auto& [name, value] : next->headers) {
      if (name == "Authorization") {
        EXPECT_EQ(value, "Bearer t0ken");
      }
    }
  }
}

TEST(RedirectPolicyTest, CallersHostStaysOnlyForARelativeReference) {
  struct Case {
    std::string location;
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"/y", "https://h.example/y", "portal.example.com"},
      {"y z", "https://h.example/x/y%20z", "portal.example.com"},
      {"?page=2", "https://h.example/x/?page=2", "portal.example.com"},
      {"https://h.example/y", "https://h.example/y", ""},
      // A space, which only the resolution encodes, makes it no less
      // absolute.
      {"https://h.example/a b", "https://h.example/a%20b", ""},
      {"https://other.example/a b", "https://other.example/a%20b", ""},
      {"//other.example/y", "https://other.example/y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The trailing slash matters for the expected URLs: "y z" resolves below /x/ to /x/y%20z, and
    // "?page=2" keeps the path /x/.
    Result<Request> request = NewRequest("GET", "https://h.example/x/", "");
    ASSERT_TRUE(request.has_value()) << request.error().message();
    request->host = "portal.example.com";

    Result<Request> next = FollowingRequest(*request, 302, c.location);

    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->url, c.url);
    EXPECT_EQ(next->host, c.host);
  }
}

// Either a credential header or a body is enough to refuse the step from https to http. PUT
// without headers is refused for its body alone, DELETE without a body for its header, and the
// lower-case name there shows that header names match in any case. Accept alone does not block the
// redirect.
TEST(RedirectPolicyTest, HttpsToHttpOnlyWithoutCredentialsOrBody) {
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    int status;
    bool refused;
  };
  const Case cases[] = {
      {"GET", {}, "", 302, false},
      {"GET", {{"Accept", "*/*"}}, "", 307, false},
      {"GET", {{"Authorization", "Bearer t0ken"}}, "", 302, true},
      {"DELETE", {{"authorization", "Bearer t0ken"}}, "", 307, true},
      {"GET", {{"Cookie", "session=1"}}, "", 301, true},
      // Refused even where the body would not travel on: the service that
      // asks for the downgrade is not to be trusted with the next request.
      {"POST", {{"Content-Type", "text/plain"}}, "form", 302, true},
      {"POST", {{"Content-Type", "text/plain"}}, "form", 307, true},
      {"PUT", {}, "k", 308, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) +
                 (c.body.empty() ? "" : " with a body"));
    Result<Request> request =
        NewRequest(c.method, "https://h.example/x", c.body.c_str());
    ASSERT_TRUE(request.has_value()) << request.error().message();
    // Replaces the whole header list, so the row alone decides which headers the check sees.
    request->headers = c.headers;
    Result<Request> next =
        FollowingRequest(*request, c.status, "http://h.example/y");
    if (c.refused) {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().message(),
                "redirect to \"http://h.example/y\" refused: a request with "
                "credentials or a body does not leave https for http");
    } else {
      ASSERT_TRUE(next.has_value()) << next.error().message();
      EXPECT_EQ(next->url, "http://h.example/y");
    }
  }
}

// One request serves all three steps, and the moving call has to come last because the earlier
// steps still read the body.
TEST(RedirectPolicyTest, BodiesAreMovedOrCopiedButNeverKeptInVia) {
  Result<Request> request =
      NewRequest("POST", "https://h.example/x", "payload");
  ASSERT_TRUE(request.has_value());
  request->headers = {{"Content-Type", "text/plain"}};

  // Passing an lvalue must leave the original intact, so the payload is expected in both requests
  // afterwards. Status 307 is used because it keeps the body.
  const Result<Request> copied = FollowingRequest(*request, 307, "/y");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->body, "payload");
  EXPECT_EQ(request->body, "payload");

  // The record of a sent request keeps method, URL and headers but drops the body.
  const Request sent = SentRequest(*request);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://h.example/x");
  EXPECT_EQ(sent.headers, request->headers);
  EXPECT_EQ(sent.body, "");

  // Gives up the request, which must not be read after this line. The payload has to arrive in the
  // new request all the same.
  const Result<Request> moved = FollowingRequest(std::move(*request), 308, "/z");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->body, "payload");
  EXPECT_EQ(moved->url, "https://h.example/z");
  // The next request carries its URL parsed, as resolved.
  ASSERT_NE(moved->parsed_url, nullptr);
  EXPECT_EQ(moved->parsed_url->source(), moved->url);
}

}  // namespace
}  // namespace ossimar
