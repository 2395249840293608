// Sign-in and the authorized request through the real Client against a
// real HTTPS server on 127.0.0.1.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "service/request.h"
#include "service/sign_in.h"
#include "support/https_server.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::HttpsServer;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestPki;

constexpr char kUser[] = "admin user+1@example.com";
constexpr char kPassword[] = "p@ss w+rd&=\xc3\xbc%";
constexpr char kForm[] =
    "grant_type=password&username=admin+user%2B1%40example.com"
    "&password=p%40ss+w%2Brd%26%3D%C3%BC%25&client_id=backupAgent";
constexpr char kFormType[] = "application/x-www-form-urlencoded; charset=utf-8";
constexpr char kToken[] = "eyJ0eXAi.real-server.sig";
constexpr char kErrorBody[] =
    R"({"domain":"branding","code":"E403","message":"not your tenant"})";
constexpr char kHtml[] = "<html><body>Internal Server Error</body></html>\n";

std::string TokenBody(const std::string& token) {
  return R"({"id_token":")" + token + R"("})";
}

// The service as far as these tests need it. Paths under /moved and /seen
// redirect the token request to /dc2, paths under /loop redirect forever.
Reply Route(const std::string& base, const ReceivedRequest& request) {
  const std::string& target = request.target;
  if (target.starts_with("/api/1/accounts/?login=")) {
    return Reply(200, R"({"login":"x","server_url":")" + base + "\"}", {},
                 "application/json");
  }
  if (target == "/api/idp/v1/token") {
    if (request.body == kForm) {
      return Reply(200, TokenBody(kToken), {}, "application/json");
    }
    return Reply(401, R"({"error":"invalid_grant"})", {}, "application/json");
  }
  if (target == "/moved/api/idp/v1/token") {
    return Reply(307, "", {{"Location", "/dc2/api/idp/v1/token"}});
  }
  if (target == "/seen/api/idp/v1/token") {
    return Reply(302, "", {{"Location", base + "/dc2/api/idp/v1/token"}});
  }
  if (target == "/dc2/api/idp/v1/token") {
    return Reply(200, TokenBody(request.method + "-token"), {},
                 "application/json");
  }
  if (target == "/loop/api/idp/v1/token" || target == "/loop/b") {
    return Reply(302, "", {{"Location", "/loop/a"}});
  }
  if (target == "/loop/a") return Reply(302, "", {{"Location", "/loop/b"}});
  if (target.starts_with("/status/")) {
    const int status = std::stoi(target.substr(8));
    switch (status) {
      case 201:
        return Reply(201, "created\n");
      case 401:
        return Reply(401, "Unauthorized");
      case 403:
      case 404:
        return Reply(status, kErrorBody, {}, "application/json");
      case 500:
        return Reply(500, kHtml, {}, "text/html");
      default:
        return Reply(status, "");
    }
  }
  return Reply(404, "no route");
}

std::vector<std::string> LoggedURLs(const std::string& log) {
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::vector<std::string> urls;
  std::istringstream lines(log);
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, line)) << text;
    if (!match.empty()) urls.push_back(match[1]);
  }
  return urls;
}

testing::HttpsServerOptions ServerOptions(TestPki& pki) {
  testing::HttpsServerOptions options;
  options.certificate = pki.Issue({"127.0.0.1"});
  return options;
}

ClientOptions ClientOptionsFor(const TestPki& pki) {
  ClientOptions options;
  options.extra_ca_file = pki.ca_file();
  return options;
}

class ServiceOverHttpsTest : public ::testing::Test {
 protected:
  ServiceOverHttpsTest()
      : server_(ServerOptions(pki_)), client_(ClientOptionsFor(pki_)) {
    server_.SetHandler([base = server_.Url()](const ReceivedRequest& r) {
      return Route(base, r);
    });
  }

  std::vector<ReceivedRequest> RequestsTo(const std::string& target) const {
    std::vector<ReceivedRequest> found;
    for (const ReceivedRequest& r : server_.requests()) {
      if (r.target == target) found.push_back(r);
    }
    return found;
  }

  TestPki pki_;
  HttpsServer server_;
  Client client_;  // destroyed first, so the server does not wait for it
  std::ostringstream out_;
  std::ostringstream log_;
};

TEST_F(ServiceOverHttpsTest, DiscoveryAndTokenArriveEscaped) {
  const Result<std::string> server_url =
      getHostURLBasedOnLogin(client_, server_.Url(), kUser);
  ASSERT_TRUE(server_url.has_value()) << server_url.error().message();
  EXPECT_EQ(*server_url, server_.Url());

  const Result<SecretString> token =
      getJWTToken(client_, *server_url, kUser, kPassword, out_, log_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, kToken);

  const std::vector<ReceivedRequest> received = server_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target,
            "/api/1/accounts/?login=admin+user%2B1%40example.com");
  EXPECT_EQ(received[0].body, "");
  EXPECT_EQ(received[1].method, "POST");
  EXPECT_EQ(received[1].target, "/api/idp/v1/token");
  EXPECT_EQ(received[1].Header("Content-Type"), kFormType);
  EXPECT_EQ(received[1].body, kForm);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(ServiceOverHttpsTest, RejectedSignInShowsTheServiceAnswer) {
  const Result<SecretString> token =
      getJWTToken(client_, server_.Url(), kUser, "wrong", out_, log_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "failed to login");
  EXPECT_EQ(out_.str(), R"({"error":"invalid_grant"})");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(ServiceOverHttpsTest, MakeRequestStatusClasses) {
  struct Case {
    int status;
    std::string message;  // empty for success
    std::string echoed;
  };
  const Case cases[] = {
      {200, "", ""},
      {204, "", ""},
      {201, "failed to make request", "created\n"},
      {500, "failed to make request", kHtml},
      {403,
       "failed to make request: [{Domain:branding Code:E403 Message:not your "
       "tenant}]",
       ""},
      {404,
       "failed to make request: [{Domain:branding Code:E403 Message:not your "
       "tenant}]",
       ""},
      {401,
       "failed to unmarshal response body: parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: 'U'",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::ostringstream out;
    const std::string target = "/status/" + std::to_string(c.status);
    const RequestOutcome outcome = makeRequest(
        client_, server_.Url() + target, kToken, "POST", R"({"a":"<&>"})", out);
    EXPECT_EQ(outcome.status_code, c.status);
    if (c.message.empty()) {
      EXPECT_TRUE(outcome.result.has_value());
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error().message(), c.message);
    }
    EXPECT_EQ(out.str(), c.echoed);

    const std::vector<ReceivedRequest> received = RequestsTo(target);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].Header("Content-Type"),
              "application/json; charset=utf-8");
    EXPECT_EQ(received[0].Header("Authorization"),
              std::string("Bearer ") + kToken);
    EXPECT_EQ(received[0].body, R"({"a":"<&>"})");
  }
}

TEST_F(ServiceOverHttpsTest, DeleteWithoutBodyCarriesTheJSONType) {
  const std::string target =
      "/status/204?tenant_id={123e4567-e89b-12d3-a456-426614174000}";
  const RequestOutcome outcome = makeRequest(
      client_, server_.Url() + target, kToken, "DELETE", std::nullopt, out_);
  EXPECT_EQ(outcome.status_code, 204);
  EXPECT_TRUE(outcome.result.has_value());
  const std::vector<ReceivedRequest> received = RequestsTo(target);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "DELETE");
  EXPECT_EQ(received[0].Header("Content-Type"),
            "application/json; charset=utf-8");
  EXPECT_EQ(received[0].body, "");
}

TEST_F(ServiceOverHttpsTest, TokenRequestRedirectedOnce) {
  struct Case {
    std::string server_path;  // answers the token request with a redirect
    std::string token;
    std::string method;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/moved", "POST-token", "POST", kFormType, kForm},  // 307, relative
      {"/seen", "GET-token", "GET", "", ""},               // 302, absolute
  };
  const std::string target = "/dc2/api/idp/v1/token";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_path);
    const std::size_t before = RequestsTo(target).size();
    std::ostringstream out, log;
    const Result<SecretString> token = getJWTToken(
        client_, server_.Url() + c.server_path, kUser, kPassword, out, log);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(*token, c.token);
    EXPECT_EQ(LoggedURLs(log.str()),
              std::vector<std::string>{server_.Url() + target});
    // Once from the hook, once when the client follows the redirect.
    const std::vector<ReceivedRequest> received = RequestsTo(target);
    ASSERT_EQ(received.size(), before + 2);
    for (std::size_t i = before; i < received.size(); ++i) {
      EXPECT_EQ(received[i].method, c.method);
      EXPECT_EQ(received[i].Header("Content-Type"), c.content_type);
      EXPECT_EQ(received[i].body, c.body);
    }
    EXPECT_EQ(out.str(), "");
  }
}

// "/chain<n>/api/idp/v1/token" redirects (307, so the form goes along) to
// "/chain<n>/1", which redirects to "/chain<n>/2" and so on; "/chain<n>/<n>"
// answers with a token.
Reply Chain(const ReceivedRequest& request) {
  const std::string& target = request.target;
  const std::size_t slash = target.find('/', 1);
  const int length = std::stoi(target.substr(6, slash - 6));
  const std::string rest = target.substr(slash + 1);
  const int step = rest == "api/idp/v1/token" ? 0 : std::stoi(rest);
  if (step == length) {
    return Reply(200, TokenBody("chain-token"), {}, "application/json");
  }
  return Reply(307, "", {{"Location", target.substr(0, slash + 1) +
                                          std::to_string(step + 1)}});
}

TEST_F(ServiceOverHttpsTest, ARedirectChainCostsAFewRequestsAtMost) {
  // Each nested send of the hook follows the rest of the chain again, so a
  // chain of n redirects asks for 2^n - 1 nested sends; the hook makes ten
  // at most for one token request. Up to three redirects sign in as before
  // (the first target is asked twice, the second four times, the third
  // eight times); longer chains end at the bound, where they used to cost
  // 2^(n+1) - 1 requests (1023 for nine redirects), each with the
  // password.
  struct Case {
    int length;
    int requests;
    int log_lines;
    std::vector<int> per_step;  // requests to "/chain<n>/<k>", k = 1..n
  };
  const Case cases[] = {
      {1, 3, 1, {2}},     {2, 7, 3, {2, 4}}, {3, 15, 7, {2, 4, 8}},
      {4, 19, 10, {}},    {5, 19, 10, {}},   {6, 19, 10, {}},
      {7, 17, 10, {}},    {8, 15, 10, {}},   {9, 15, 10, {}},
  };
  server_.SetHandler(Chain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string prefix = "/chain" + std::to_string(c.length);
    std::ostringstream out, log;
    const Result<SecretString> token = getJWTToken(
        client_, server_.Url() + prefix, kUser, kPassword, out, log);
    if (c.length <= 3) {
      ASSERT_TRUE(token.has_value()) << token.error().message();
      EXPECT_EQ(*token, "chain-token");
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().message(),
                "token request redirected too many times");
    }
    EXPECT_EQ(LoggedURLs(log.str()).size(),
              static_cast<std::size_t>(c.log_lines));
    int total = 0;
    for (const ReceivedRequest& r : server_.requests()) {
      if (!r.target.starts_with(prefix + "/")) continue;
      ++total;
      EXPECT_EQ(r.body, kForm);
    }
    EXPECT_EQ(total, c.requests);
    for (std::size_t k = 0; k < c.per_step.size(); ++k) {
      EXPECT_EQ(RequestsTo(prefix + "/" + std::to_string(k + 1)).size(),
                static_cast<std::size_t>(c.per_step[k]))
          << "step " << k + 1;
    }
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(ServiceOverHttpsTest, HookIsRemovedAfterTheTokenRequest) {
  const Result<SecretString> token =
      getJWTToken(client_, server_.Url(), kUser, kPassword, out_, log_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // Later redirects follow the default policy and are not logged.
  const Result<Response> looped = client_.Get(server_.Url() + "/loop/a");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message(), "stopped after 10 redirects");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(ServiceOverHttpsTest, RedirectLoopEndsAtTheBound) {
  const Result<SecretString> token = getJWTToken(
      client_, server_.Url() + "/loop", kUser, kPassword, out_, log_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "token request redirected too many times");
  const std::vector<std::string> urls = LoggedURLs(log_.str());
  ASSERT_EQ(urls.size(), 10u);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(urls[i], server_.Url() + (i % 2 == 0 ? "/loop/a" : "/loop/b"));
  }
  // The token request and the ten nested sends.
  EXPECT_EQ(server_.requests().size(), 11u);
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace ossimar
