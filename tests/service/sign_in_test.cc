#include "service/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "support/fakes.h"
#include "support/time_zone.h"

namespace ossimar {
namespace {


struct EntryCase {
  std::string entry_url;
  std::string message;
};

TEST(GetHostURLBasedOnLoginTest, ChecksTheEntryURLBeforeSending) {
  const EntryCase cases[] = {
      {"", "hosturl flag is required"},
      // Not a URL at all.
      {"http://[::1", "hosturl is not a valid url: [http://[::1]"},
      {"https://[::1]x", "hosturl is not a valid url: [https://[::1]x]"},
      {"https://host:port", "hosturl is not a valid url: [https://host:port]"},
      {"https://bad host", "hosturl is not a valid url: [https://bad host]"},
      {"https://host/%zz", "hosturl is not a valid url: [https://host/%zz]"},
      {"https://host/a%2", "hosturl is not a valid url: [https://host/a%2]"},
      {"https://host#%zz", "hosturl is not a valid url: [https://host#%zz]"},
      {"https://host\x01", "hosturl is not a valid url: [https://host\x01]"},
      {"https://host\x7f", "hosturl is not a valid url: [https://host\x7f]"},
      {"ftp://host\n", "hosturl is not a valid url: [ftp://host\n]"},
      {":8080", "hosturl is not a valid url: [:8080]"},
      {"my_host:8080", "hosturl is not a valid url: [my_host:8080]"},
      {"//[::1", "hosturl is not a valid url: [//[::1]"},
      // Valid, but without a usable scheme.
      {"example.com", "invalid scheme on hostURL: []"},
      {"cloud.example.com/path?x=%zz", "invalid scheme on hostURL: []"},
      {"//cloud.example.com", "invalid scheme on hostURL: []"},
      {"/api", "invalid scheme on hostURL: []"},
      {"1http://example.com/",
       "hosturl is not a valid url: [1http://example.com/]"},
      {"ftp://example.com", "invalid scheme on hostURL: [ftp]"},
      {"FTP://example.com", "invalid scheme on hostURL: [ftp]"},
      {"HtTpX://example.com", "invalid scheme on hostURL: [httpx]"},
      {"svn+ssh://example.com", "invalid scheme on hostURL: [svn+ssh]"},
      {"localhost:8080", "invalid scheme on hostURL: [localhost]"},
      {"mailto:%zz", "invalid scheme on hostURL: [mailto]"},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.entry_url);
    testing::ScriptedHTTPClient client;
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, c.entry_url, "user@example.com");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), c.message);
    EXPECT_TRUE(client.requests.empty());
  }
}

TEST(GetHostURLBasedOnLoginTest, AsksWithTheEntryURLAsTyped) {
  struct Case {
    std::string entry_url;
    std::string login;
    std::string discovery_url;
  };
  const Case cases[] = {
      {"https://cloud.example.com", "admin@example.com",
       "https://cloud.example.com/api/1/accounts/?login=admin%40example.com"},
      {"HTTPS://Cloud.Example.COM:8443", "a b+c",
       "HTTPS://Cloud.Example.COM:8443/api/1/accounts/?login=a+b%2Bc"},
      {"http://127.0.0.1:9/base", "j\xc3\xbcrgen/&?=#",
       "http://127.0.0.1:9/base/api/1/accounts/?login=j%C3%BCrgen%2F%26%3F%3D%"
       "23"},
      {"https://cloud.example.com/", "",
       "https://cloud.example.com//api/1/accounts/?login="},
      {"https://u:p@[::1]:8443", "x",
       "https://u:p@[::1]:8443/api/1/accounts/?login=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry_url);
    testing::ScriptedHTTPClient client;
    client.Answer(
        200, R"({"login":"ignored","server_url":"https://mc-dc7.example"})");
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, c.entry_url, c.login);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, "https://mc-dc7.example");
    ASSERT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(client.requests[0].method, "GET");
    EXPECT_EQ(client.requests[0].url, c.discovery_url);
    EXPECT_EQ(client.requests[0].headers, Headers{});
    EXPECT_EQ(client.requests[0].body, "");
  }
}

TEST(GetHostURLBasedOnLoginTest, ServerURLIsTakenAsReceived) {
  const EntryCase cases[] = {
      {R"({"server_url":""})", ""},
      {R"({})", ""},
      {R"({"SERVER_URL":" https://mc-dc1.example/ "})",
       " https://mc-dc1.example/ "},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.entry_url);
    testing::ScriptedHTTPClient client;
    client.Answer(200, c.entry_url);
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, "https://cloud.example.com", "u");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, c.message);
  }
}

TEST(GetHostURLBasedOnLoginTest, Failures) {
  {
    testing::ScriptedHTTPClient client;
    client.FailWith("connection refused");
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, "https://cloud.example.com", "u");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(),
              "failed to get hostURL from accounts login: connection refused");
    ASSERT_NE(url.error().cause(), nullptr);
    EXPECT_EQ(url.error().cause()->message(), "connection refused");
  }
  for (const int status : {201, 204, 302, 404, 500}) {
    SCOPED_TRACE(status);
    testing::ScriptedHTTPClient client;
    client.Answer(status, R"({"server_url":"https://mc-dc1.example"})");
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, "https://cloud.example.com", "u");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(),
              "get hostURL status was: " + std::to_string(status));
  }
  {
    testing::ScriptedHTTPClient client;
    client.Answer(200, "<html>");
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, "https://cloud.example.com", "u");
    ASSERT_FALSE(url.has_value());
    const std::string decoder =
        "parse error at line 1, column 1: syntax error while parsing value - "
        "invalid literal; last read: '<'";
    EXPECT_EQ(url.error().message(),
              "failed to unmarshal json for hostURL: " + decoder);
    ASSERT_NE(url.error().cause(), nullptr);
    EXPECT_EQ(url.error().cause()->message(), decoder);
  }
  {
    testing::ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":42})");
    const Result<std::string> url =
        getHostURLBasedOnLogin(client, "https://cloud.example.com", "u");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(),
              "failed to unmarshal json for hostURL: json: cannot read number "
              "as text for key \"server_url\"");
  }
}

constexpr char kServer[] = "https://mc-dc1.example";
constexpr char kTokenURL[] = "https://mc-dc1.example/api/idp/v1/token";
constexpr char kUser[] = "admin user+1@example.com";
constexpr char kPassword[] = "p@ss w+rd&=\xc3\xbc%";
constexpr char kForm[] =
    "grant_type=password&username=admin+user%2B1%40example.com"
    "&password=p%40ss+w%2Brd%26%3D%C3%BC%25&client_id=backupAgent";
constexpr char kToken[] = "eyJ0eXAi.token-body.signature";
constexpr char kFormType[] = "application/x-www-form-urlencoded; charset=utf-8";

const std::regex& LogLine() {
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  return line;
}

// Splits a log into lines and checks each one's form; returns the URLs.
std::vector<std::string> LoggedURLs(const std::string& log) {
  std::vector<std::string> urls;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    const std::string with_end = line + "\n";
    EXPECT_TRUE(std::regex_match(with_end, match, LogLine())) << line;
    if (!match.empty()) urls.push_back(match[1]);
  }
  if (!log.empty()) {
    EXPECT_EQ(log.back(), '\n');
  }
  return urls;
}

class GetJWTTokenTest : public ::testing::Test {
 protected:
  Result<SecretString> SignIn(testing::ScriptedHTTPClient& client) {
    return getJWTToken(client, kServer, kUser, kPassword, out_, log_);
  }

  void ExpectNoSecretsShown() {
    for (const std::string& text : {out_.str(), log_.str()}) {
      EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
      EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }
  }

  testing::ScriptedHTTPClient client_;
  std::ostringstream out_;
  std::ostringstream log_;
};

TEST_F(GetJWTTokenTest, PostsTheFormAndReturnsTheToken) {
  client_.Answer(200, std::string(R"({"id_token":")") + kToken + "\"}");
  const Result<SecretString> token = SignIn(client_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, kToken);
  ASSERT_EQ(client_.requests.size(), 1u);
  const Request& sent = client_.requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, kTokenURL);
  EXPECT_EQ(sent.headers, (Headers{{"Content-Type", kFormType}}));
  EXPECT_EQ(sent.body, kForm);
  // The hook is gone once the request has returned.
  EXPECT_FALSE(client_.hook);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(GetJWTTokenTest, RejectedSignInEchoesTheBody) {
  const std::string body = R"({"error":"invalid_grant"})";
  client_.Answer(401, body);
  const Result<SecretString> token = SignIn(client_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "failed to login");
  EXPECT_EQ(out_.str(), body);
  EXPECT_FALSE(client_.hook);
  ExpectNoSecretsShown();
}

TEST_F(GetJWTTokenTest, OtherStatusesEchoTheBodyAsReceived) {
  for (const int status : {201, 204, 302, 400, 500}) {
    SCOPED_TRACE(status);
    testing::ScriptedHTTPClient client;
    std::ostringstream out, log;
    const std::string body = "<h1>status</h1>\r\n" + std::to_string(status);
    client.Answer(status, body);
    const Result<SecretString> token =
        getJWTToken(client, kServer, kUser, kPassword, out, log);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(), "failed to login");
    EXPECT_EQ(out.str(), body);
    EXPECT_EQ(log.str(), "");
  }
}

TEST_F(GetJWTTokenTest, DecodingFailureIsReturnedWithoutPrefix) {
  client_.Answer(200, "token=abc");
  const Result<SecretString> token = SignIn(client_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(),
            "parse error at line 1, column 2: syntax error while parsing "
            "value - invalid literal");
  EXPECT_EQ(token.error().cause(), nullptr);
  EXPECT_EQ(out_.str(), "");
  ExpectNoSecretsShown();

  testing::ScriptedHTTPClient client;
  client.Answer(200, R"({"id_token":true})");
  const Result<SecretString> wrong = SignIn(client);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            R"(json: cannot read boolean as text for key "id_token")");
}

TEST_F(GetJWTTokenTest, MissingTokenIsEmpty) {
  client_.Answer(200, R"({"access_token":"x"})");
  const Result<SecretString> token = SignIn(client_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "");
}

TEST_F(GetJWTTokenTest, TransportFailureKeepsTheHook) {
  client_.FailWith("TLS handshake failed");
  const Result<SecretString> token = SignIn(client_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "TLS handshake failed");
  EXPECT_EQ(token.error().cause(), nullptr);
  EXPECT_TRUE(client_.hook);
  ExpectNoSecretsShown();
}

TEST_F(GetJWTTokenTest, EmptyServerURLFailsAsTheRequestCannotBeBuilt) {
  const Result<SecretString> token =
      getJWTToken(client_, "", kUser, kPassword, out_, log_);
  ASSERT_FALSE(token.has_value());
  const Result<Request> expected =
      NewRequest("POST", "/api/idp/v1/token", kForm);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(token.error().message(), expected.error().message());
  EXPECT_TRUE(client_.requests.empty());
  ExpectNoSecretsShown();
}

TEST_F(GetJWTTokenTest, RedirectIsLoggedAndSentByTheHook) {
  // The target as the client sends it after each kind of redirect: 307
  // and 308 keep method and body, the others turn into a GET without them.
  struct Case {
    int status;
    std::string method;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {307, "POST", {{"Content-Type", kFormType}}, kForm},
      {308, "POST", {{"Content-Type", kFormType}}, kForm},
      {301, "GET", {}, ""},
      {302, "GET", {}, ""},
      {303, "GET", {}, ""},
  };
  const std::string target = "https://mc-dc2.example/api/idp/v1/token?x=1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing::ScriptedHTTPClient client;
    std::ostringstream out, log;
    client.Redirect(c.status, target);
    client.Answer(200, R"({"id_token":"from the hook's own send"})");
    client.Answer(200, std::string(R"({"id_token":")") + kToken + "\"}");
    const Result<SecretString> token =
        getJWTToken(client, kServer, kUser, kPassword, out, log);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    // The client's own answer counts, not the one the hook received.
    EXPECT_EQ(*token, kToken);
    EXPECT_EQ(LoggedURLs(log.str()), std::vector<std::string>{target});

    // Original, the hook's own send, and the client following the redirect.
    ASSERT_EQ(client.requests.size(), 3u);
    EXPECT_EQ(client.requests[0].url, kTokenURL);
    for (const std::size_t i : {1u, 2u}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(client.requests[i].method, c.method);
      EXPECT_EQ(client.requests[i].url, target);
      EXPECT_EQ(client.requests[i].headers, c.headers);
      EXPECT_EQ(client.requests[i].body, c.body);
    }
    EXPECT_FALSE(client.hook);
    EXPECT_EQ(out.str(), "");
  }
}

// The stamp is the clock's time in the local time zone, whatever the zone's
// offset (also in minutes) and wherever the day, month or year turns.
TEST_F(GetJWTTokenTest, RedirectLogLineIsStampedWithTheLocalTime) {
  struct Case {
    const char* zone;
    std::int64_t unix_time;
    std::string line;
  };
  const std::string target = " https://mc-dc2.example/token\n";
  const Case cases[] = {
      {"UTC0", 1797334005, "2026/12/15 11:26:45" + target},
      {"JST-9", 1797334005, "2026/12/15 20:26:45" + target},
      {"HST10", 1797334005, "2026/12/15 01:26:45" + target},
      {"NPT-5:45", 1797334005, "2026/12/15 17:11:45" + target},
      {"JST-9", 1709164799, "2024/02/29 08:59:59" + target},
      {"HST10", 946702800, "1999/12/31 19:00:00" + target},
      {"HST10", 1772323207, "2026/02/28 14:00:07" + target},
      {"NPT-5:45", 1772323207, "2026/03/01 05:45:07" + target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_time));
    const testing::ScopedTimeZone zone(c.zone);
    testing::FakeClock clock(std::chrono::system_clock::time_point(
        std::chrono::seconds(c.unix_time)));
    testing::ScriptedHTTPClient client;
    client.Redirect(307, "https://mc-dc2.example/token");
    client.Answer(200, "{}");
    client.Answer(200, std::string(R"({"id_token":")") + kToken + "\"}");
    std::ostringstream out, log;

    const Result<SecretString> token =
        getJWTToken(client, kServer, kUser, kPassword, out, log, clock);

    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(log.str(), c.line);
  }
}

TEST_F(GetJWTTokenTest, FailedNestedSendEndsTheTokenRequest) {
  client_.Redirect(307, "https://mc-dc2.example/token");
  client_.FailWith("connection reset by peer");
  const Result<SecretString> token = SignIn(client_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "connection reset by peer");
  EXPECT_EQ(LoggedURLs(log_.str()),
            std::vector<std::string>{"https://mc-dc2.example/token"});
  ASSERT_EQ(client_.requests.size(), 2u);
  EXPECT_EQ(client_.requests[1].url, "https://mc-dc2.example/token");
  EXPECT_TRUE(client_.hook);  // a transport failure leaves it installed
  ExpectNoSecretsShown();
}

// Queues `count` answers of a service caught in a redirect loop between
// two URLs.
void QueueLoop(testing::ScriptedHTTPClient& client, int count) {
  for (int i = 0; i < count; ++i) {
    client.Redirect(302, i % 2 == 0 ? "https://loop.example/a"
                                     : "https://loop.example/b");
  }
}

TEST_F(GetJWTTokenTest, RedirectLoopEndsAtTheBound) {
  QueueLoop(client_, 11);
  const Result<SecretString> token = SignIn(client_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "token request redirected too many times");
  // The first request plus ten nested sends, each logged before it went.
  EXPECT_EQ(client_.requests.size(), 11u);
  const std::vector<std::string> urls = LoggedURLs(log_.str());
  ASSERT_EQ(urls.size(), 10u);
  EXPECT_EQ(urls.front(), "https://loop.example/a");
  EXPECT_EQ(urls.back(), "https://loop.example/b");
  ExpectNoSecretsShown();

  // The bound counts the nested sends of one token request: the hook,
  // still installed after the failure, starts afresh for the next one.
  ASSERT_TRUE(client_.hook);
  client_.requests.clear();
  log_.str("");
  QueueLoop(client_, 10);
  Request again;
  again.method = "POST";
  again.url = "https://loop.example/a";
  const Status status = client_.hook(again, {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "token request redirected too many times");
  EXPECT_EQ(client_.requests.size(), 10u);
  EXPECT_EQ(LoggedURLs(log_.str()).size(), 10u);
}

}  // namespace
}  // namespace ossimar
