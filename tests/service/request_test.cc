#include "service/request.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/fakes.h"

namespace ossimar {
namespace {


constexpr char kURL[] = "https://mc-dc1.example/api/branding/v1/certificates";
constexpr char kToken[] = "eyJhbGciOi.secret-token.sig";

class MakeRequestTest : public ::testing::Test {
 protected:
  RequestOutcome Send(const std::string& method,
                      const std::optional<SecretString>& body) {
    return makeRequest(client_, kURL, kToken, method, body, out_);
  }

  testing::ScriptedHTTPClient client_;
  std::ostringstream out_;
};

TEST_F(MakeRequestTest, SendsMethodURLHeadersAndBody) {
  client_.Answer(200, "ignored");
  const SecretString body = R"({"image":"AA==","hostname":"h"})";
  const RequestOutcome outcome = Send("POST", body);
  EXPECT_EQ(outcome.status_code, 200);
  EXPECT_TRUE(outcome.result.has_value());
  EXPECT_EQ(out_.str(), "");

  ASSERT_EQ(client_.requests.size(), 1u);
  const Request& sent = client_.requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, kURL);
  EXPECT_EQ(sent.host, "");
  EXPECT_EQ(sent.headers,
            (Headers{{"Content-Type", "application/json; charset=utf-8"},
                     {"Authorization", "Bearer eyJhbGciOi.secret-token.sig"}}));
  EXPECT_EQ(sent.body, body);
}

TEST_F(MakeRequestTest, DeleteWithoutBodyStillSaysJSON) {
  client_.Answer(204);
  const RequestOutcome outcome = Send("DELETE", std::nullopt);
  EXPECT_EQ(outcome.status_code, 204);
  EXPECT_TRUE(outcome.result.has_value());
  ASSERT_EQ(client_.requests.size(), 1u);
  EXPECT_EQ(client_.requests[0].method, "DELETE");
  EXPECT_EQ(client_.requests[0].body, "");
  EXPECT_EQ(client_.requests[0].headers,
            (Headers{{"Content-Type", "application/json; charset=utf-8"},
                     {"Authorization", "Bearer eyJhbGciOi.secret-token.sig"}}));
}

struct StatusCase {
  int status;
  std::string body;
  std::string message;  // empty for success
  std::string echoed;   // what reaches `out`
};

TEST_F(MakeRequestTest, ClassifiesStatuses) {
  const std::string error_body =
      R"({"domain":"branding","code":"E7","message":"bad cname"})";
  const std::string error_text =
      "failed to make request: [{Domain:branding Code:E7 Message:bad cname}]";
  const std::string html = "<html>\r\n<body>Internal Server Error</body>\n";
  const StatusCase cases[] = {
      {200, "not even JSON", "", ""},
      {204, "", "", ""},
      {400, error_body, error_text, ""},
      {401, error_body, error_text, ""},
      {403, R"({"domain":"d","message":"m"})",
       "failed to make request: [{Domain:d Code: Message:m}]", ""},
      {404, error_body + " trailing", error_text, ""},
      {415, "{}", "failed to make request: [{Domain: Code: Message:}]", ""},
      {201, "{\"id\":1}", "failed to make request", "{\"id\":1}"},
      {202, "", "failed to make request", ""},
      {302, "moved", "failed to make request", "moved"},
      {405, error_body, "failed to make request", error_body},
      {500, html, "failed to make request", html},
      {503, std::string("\x00\xff", 2), "failed to make request",
       std::string("\x00\xff", 2)},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.status);
    testing::ScriptedHTTPClient client;
    std::ostringstream out;
    client.Answer(c.status, c.body);
    const RequestOutcome outcome =
        makeRequest(client, kURL, kToken, "POST", "{}", out);
    EXPECT_EQ(outcome.status_code, c.status);
    if (c.message.empty()) {
      EXPECT_TRUE(outcome.result.has_value());
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error().message(), c.message);
      EXPECT_EQ(outcome.result.error().cause(), nullptr);
    }
    EXPECT_EQ(out.str(), c.echoed);
  }
}

TEST_F(MakeRequestTest, UnreadableErrorBodyKeepsTheDecoderError) {
  for (const int status : {400, 401, 403, 404, 415}) {
    SCOPED_TRACE(status);
    testing::ScriptedHTTPClient client;
    std::ostringstream out;
    client.Answer(status, "Unauthorized");
    const RequestOutcome outcome =
        makeRequest(client, kURL, kToken, "DELETE", std::nullopt, out);
    EXPECT_EQ(outcome.status_code, status);
    ASSERT_FALSE(outcome.result.has_value());
    const std::string decoder =
        "parse error at line 1, column 1: syntax error while parsing value - "
        "invalid literal; last read: 'U'";
    EXPECT_EQ(outcome.result.error().message(),
              "failed to unmarshal response body: " + decoder);
    ASSERT_NE(outcome.result.error().cause(), nullptr);
    EXPECT_EQ(outcome.result.error().cause()->message(), decoder);
    EXPECT_EQ(out.str(), "");
  }

  client_.Answer(401, R"({"code":401})");
  const RequestOutcome wrong_type = Send("POST", "{}");
  ASSERT_FALSE(wrong_type.result.has_value());
  EXPECT_EQ(wrong_type.result.error().message(),
            "failed to unmarshal response body: json: cannot read number as "
            "text for key \"code\"");
}

TEST_F(MakeRequestTest, TransportFailureIsReturnedUnchanged) {
  client_.FailWith("connection refused");
  const RequestOutcome outcome = Send("POST", "{}");
  EXPECT_EQ(outcome.status_code, 0);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "connection refused");
  EXPECT_EQ(outcome.result.error().cause(), nullptr);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(MakeRequestTest, UnusableRequestIsNotSent) {
  struct BadRequest {
    std::string method;
    std::string url;
  };
  const BadRequest cases[] = {
      {"POST", "/api/branding/v1/certificates"},  // empty server URL
      {"POST", "mc-dc1.example/api/branding/v1/favicon"},
      {"BAD METHOD", kURL},
  };
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    testing::ScriptedHTTPClient client;
    std::ostringstream out;
    const RequestOutcome outcome =
        makeRequest(client, c.url, kToken, c.method, "{}", out);
    EXPECT_EQ(outcome.status_code, 0);
    ASSERT_FALSE(outcome.result.has_value());
    const Result<Request> expected = NewRequest(c.method, c.url, "{}");
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(outcome.result.error().message(), expected.error().message());
    EXPECT_TRUE(client.requests.empty());
  }
}

}  // namespace
}  // namespace ossimar
