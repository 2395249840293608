#include "client/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fakes.h"
#include "support/https_server.h"
#include "support/stalling_server.h"
#include "support/test_pki.h"
#include "sync/retry.h"
#include "util/text.h"
#include "x509/first_certificate.h"

namespace ossimar {
namespace {

using testing::CertificateFiles;
using testing::HttpsServer;
using testing::HttpsServerOptions;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestPki;
// Header fields as the server received them.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback port that nothing listens on.
int DeadPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A request in one line per field, so that whole requests compare at once.
std::string Describe(const Request& request) {
  std::string text = request.method + " " + request.url + "\n";
  text += "host=" + request.host + "\n";
  for (const auto& [name, value] : request.headers) {
    text += name + ": " + std::string(value) + "\n";
  }
  return text + "body=" + std::string(request.body);
}

Request MakeRequest(std::string method, std::string url, std::string body = "",
                    Headers headers = {}) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body.assign(body);
  request.headers = std::move(headers);
  return request;
}

HttpsServerOptions WithBrand(const CertificateFiles& certificate,
                             const CertificateFiles& brand) {
  HttpsServerOptions options;
  options.certificate = certificate;
  options.by_server_name = {{"brand.localhost", brand}};
  return options;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientOptions Trusting() const {
    ClientOptions options;
    options.extra_ca_file = pki_.ca_file();
    return options;
  }
  std::string Local(int port) const {
    return "127.0.0.1:" + std::to_string(port);
  }

  TestPki pki_;
  CertificateFiles local_cert_ = pki_.Issue({"127.0.0.1", "localhost"});
  CertificateFiles brand_cert_ = pki_.Issue({"brand.localhost"});
  // Clients live inside the tests, so they close their connections before
  // the server stops.
  HttpsServer server_{WithBrand(local_cert_, brand_cert_)};
};

TEST(NewRequestTest, AcceptsOnlyAbsoluteHttpAndHttpsURLs) {
  struct Case {
    std::string url;
    std::string error;  // Empty when the URL is accepted.
  };
  const Case cases[] = {
      {"example.com/path", "parse \"example.com/path\": bad scheme"},
      {"ftp://example.com/file", "unsupported protocol scheme \"ftp\""},
      {"https://exa mple.com/",
       "parse \"https://exa mple.com/\": bad hostname"},
      {"https://example.com/a b",
       "parse \"https://example.com/a b\": bad path"},
      {"https://example.com/a\x01",
       "parse \"https://example.com/a\\x01\": bad path"},
      {"https://", "parse \"https://\": no host part in the URL"},
      // libcurl would stop reading at the NUL and send "https://example.com/a".
      {std::string("https://example.com/a") + '\0' + "/api",
       "parse \"https://example.com/a\\x00/api\": malformed input to a URL "
       "function"},
      {"", "parse \"\": bad scheme"},
      {"HTTPS://Example.com/t?tenant_id={x}&id=urn:uuid:1", ""},
      {"http://127.0.0.1:8080/api/1/accounts/?login=a%40b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Request> request = NewRequest("GET", c.url, "");
    if (c.error.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error().message();
      EXPECT_EQ(Describe(*request), "GET " + c.url + "\nhost=\nbody=");
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().message(), c.error);
    }
  }
}

TEST(NewRequestTest, RefusesAMethodThatIsNotAToken) {
  Result<Request> request = NewRequest("GE T", "https://example.com/", "");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().message(), "invalid method \"GE T\"");
}

TEST(HTTPClientTest, GetAndPostBuildTheRequestAndSendItWithDo) {
  testing::ScriptedHTTPClient client;
  client.Answer(200, "a");
  client.Answer(201, "b");

  Result<Response> got = client.Get("https://example.com/g?x=1");
  Result<Response> posted =
      client.Post("https://example.com/p", "application/json", "{\"k\":1}");

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status_code, 200);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->body, "b");
  ASSERT_EQ(client.requests.size(), 2u);
  EXPECT_EQ(Describe(client.requests[0]),
            "GET https://example.com/g?x=1\nhost=\nbody=");
  EXPECT_EQ(Describe(client.requests[1]),
            "POST https://example.com/p\nhost=\n"
            "Content-Type: application/json\nbody={\"k\":1}");
}

TEST(HTTPClientTest, GetAndPostWithABadURLSendNothing) {
  testing::ScriptedHTTPClient client;
  Result<Response> got = client.Get("example.com");
  Result<Response> posted = client.Post("ftp://example.com", "text/plain", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "parse \"example.com\": bad scheme");
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().message(), "unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(client.requests.empty());
}

TEST_F(ClientTest, CertificatesAreCheckedUnlessInsecure) {
  TestPki other_pki;
  struct Case {
    std::string name;
    CertificateFiles certificate;
    std::string error;
  };
  const Case cases[] = {
      {"unknown CA", other_pki.Issue({"127.0.0.1"}),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"expired", pki_.Issue({"127.0.0.1"}, /*expired=*/true),
       "SSL certificate problem: certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server(c.certificate);
    {
      Client client(Trusting());
      Result<Response> refused = client.Get(server.Url() + "/x");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.error);
      EXPECT_TRUE(server.requests().empty());
    }
    {
      ClientOptions options = Trusting();
      options.insecure = true;
      Client client(options);
      Result<Response> accepted = client.Get(server.Url() + "/x");
      ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
      EXPECT_EQ(accepted->status_code, 200);
      EXPECT_EQ(accepted->body, "ok");
    }
    {
      // Switching on and off again on one client.
      Client client(Trusting());
      client.SetInsecureSkipVerify(true);
      EXPECT_TRUE(client.Get(server.Url() + "/x").has_value());
      client.SetInsecureSkipVerify(false);
      Result<Response> refused = client.Get(server.Url() + "/x");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
}

TEST_F(ClientTest, TrustsTheBundleNamedBySslCertFile) {
  {
    ScopedEnv file("SSL_CERT_FILE", pki_.ca_file());
    Client client;
    Result<Response> response = client.Get(server_.Url() + "/x");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    Client client;
    Result<Response> response = client.Get(server_.Url() + "/x");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(
        response.error().message(),
        "SSL certificate problem: unable to get local issuer certificate");
  }
}

TEST_F(ClientTest, AnUnreadableExtraCAFileFailsEveryRequest) {
  ClientOptions options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  Client client(options);
  Result<Response> response = client.Get(server_.Url() + "/x");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            "failed to load CA file: open /nonexistent/ca.pem: No such file "
            "or directory");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, ServerNameIsSentAsSNIAndHostAndChecked) {
  struct Case {
    std::string request_host;
    std::string expected_host;
  };
  const Case cases[] = {
      {"brand.localhost", "brand.localhost"},
      // Without a Host of its own the request keeps its URL's.
      {"", Local(server_.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_host);
    Client client(Trusting());
    client.SetServerName("brand.localhost");
    Request request = MakeRequest("GET", server_.Url() + "/probe");
    request.host = c.request_host;
    Result<Response> response = client.Do(request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
    const ReceivedRequest received = server_.requests().back();
    EXPECT_EQ(received.server_name, "brand.localhost");
    EXPECT_EQ(received.target, "/probe");
    EXPECT_EQ(received.headers,
              (Fields{{"Accept", "*/*"}, {"Host", c.expected_host}}));
  }
}

TEST_F(ClientTest, ServerNameWithoutAMatchingCertificateFailsUnlessInsecure) {
  {
    Client client(Trusting());
    client.SetServerName("other.localhost");
    Result<Response> response = client.Get(server_.Url() + "/x");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(),
              "SSL: no alternative certificate subject name matches target "
              "host name 'other.localhost'");
  }
  {
    // SetServerName keeps the insecure mode.
    ClientOptions options = Trusting();
    options.insecure = true;
    Client client(options);
    client.SetServerName("other.localhost");
    Result<Response> response = client.Get(server_.Url() + "/x");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(server_.requests().back().server_name, "other.localhost");
  }
  {
    // SetInsecureSkipVerify keeps the server name, in both directions.
    Client client(Trusting());
    client.SetServerName("other.localhost");
    client.SetInsecureSkipVerify(true);
    Result<Response> response = client.Get(server_.Url() + "/x");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(server_.requests().back().server_name, "other.localhost");
    client.SetInsecureSkipVerify(false);
    response = client.Get(server_.Url() + "/x");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(),
              "SSL: no alternative certificate subject name matches target "
              "host name 'other.localhost'");
  }
}

TEST_F(ClientTest, WithoutServerNameTheURLHostIsTheTLSName) {
  Client client(Trusting());
  client.SetServerName("brand.localhost");
  client.SetServerName("");
  Result<Response> response = client.Get(server_.Url("localhost") + "/x");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  const ReceivedRequest received = server_.requests().back();
  EXPECT_EQ(received.server_name, "localhost");
  EXPECT_EQ(received.Header("Host"),
            "localhost:" + std::to_string(server_.port()));
}

TEST_F(ClientTest, AServerOfferingOnlyTLS11IsRefused) {
  HttpsServerOptions old_options;
  old_options.certificate = local_cert_;
  old_options.max_tls_version = TLS1_1_VERSION;
  HttpsServer old_server(old_options);
  ClientOptions options = Trusting();
  options.insecure = true;
  Client client(options);
  Result<Response> response = client.Get(old_server.Url() + "/x");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            std::string(curl_version_info(CURLVERSION_NOW)->ssl_version) +
                ": error:0A00042E:SSL routines::tlsv1 alert protocol version");
  EXPECT_TRUE(old_server.requests().empty());
  EXPECT_EQ(old_server.connections(), 0);
}

TEST_F(ClientTest, ProxyVariablesOfTheEnvironmentHaveNoEffect) {
  const std::string dead_proxy =
      "http://127.0.0.1:" + std::to_string(DeadPort());
  ScopedEnv vars[] = {
      {"http_proxy", dead_proxy},  {"HTTP_PROXY", dead_proxy},
      {"https_proxy", dead_proxy}, {"HTTPS_PROXY", dead_proxy},
      {"all_proxy", dead_proxy},   {"ALL_PROXY", dead_proxy},
      {"no_proxy", std::nullopt},  {"NO_PROXY", std::nullopt},
  };
  Client client(Trusting());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Result<Response> response = client.Get(server_.Url(host) + "/x");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
  }
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ClientTest, SequentialRequestsShareOneConnectionUntilASetterRuns) {
  Client client(Trusting());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Get(server_.Url() + "/x").has_value());
  }
  EXPECT_EQ(server_.connections(), 1);

  client.SetInsecureSkipVerify(false);
  ASSERT_TRUE(client.Get(server_.Url() + "/x").has_value());
  EXPECT_EQ(server_.connections(), 2);

  std::vector<int> connections;
  for (const ReceivedRequest& received : server_.requests()) {
    connections.push_back(received.connection);
  }
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 2}));
}

// The server reads a request on a kept connection and goes away without
// answering. The transport may send a request that only reads again on a
// new connection; one that changes something may already have been acted
// on, so it fails, for the caller to count and retry, and is seen once.
TEST_F(ClientTest,
       ARequestThatChangesSomethingIsSentOnceWhenItsConnectionDies) {
  std::ifstream pem_file(local_cert_.cert_file);
  const std::string pem((std::istreambuf_iterator<char>(pem_file)),
                        std::istreambuf_iterator<char>());
  ASSERT_FALSE(pem.empty());
  std::string upload =
      R"({"tenant_id":"11111111-2222-3333-4444-555555555555",)"
      R"("cname":"a.fleet.localhost","use_letsencrypt":false,"certificate":")";
  for (const char c : pem)
    upload += c == '\n' ? std::string("\\n") : std::string(1, c);
  upload += "\"}";
  const std::string certificates =
      "/api/branding/v1/certificates?tenant_id=11111111-2222-3333-4444-"
      "555555555555";

  struct Case {
    const char* name;
    const char* method;
    std::string body;
    bool many;  // through DoMany rather than Do
    // Times the server sees the request; an answer comes only when the
    // request was sent again.
    std::size_t seen;
  };
  const Case cases[] = {
      {"upload", "POST", upload, false, 1},
      {"upload among many", "POST", upload, true, 1},
      {"replacement", "PUT", upload, false, 1},
      {"removal without a body", "DELETE", "", false, 1},
      {"removal among many", "DELETE", "", true, 1},
      {"a read is sent again", "GET", "", false, 2},
      {"a read among many is sent again", "GET", "", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> on_first{0};
    HttpsServer server(local_cert_,
                       [&on_first](const ReceivedRequest& received) {
                         if (received.connection == 1 && ++on_first == 2)
                           return Reply::HangUp();
                         return Reply(received.method == "GET" ? 200 : 204);
                       });
    Client client(Trusting());
    // A first request leaves the connection in the pool.
    ASSERT_TRUE(client.Get(server.Url() + "/api/discovery").has_value());

    Request request = MakeRequest(c.method, server.Url() + certificates, c.body,
                                  {{"Authorization", "Bearer t0k3n"}});
    if (!c.body.empty())
      request.headers.emplace_back("Content-Type", "application/json");
    Result<Response> answer =
        c.many ? std::move(client.DoMany({request}, 2).front())
               : client.Do(request);

    std::vector<ReceivedRequest> seen;
    for (const ReceivedRequest& received : server.requests()) {
      if (received.target == certificates) seen.push_back(received);
    }
    EXPECT_EQ(seen.size(), c.seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().connection, 1);
    EXPECT_EQ(seen.front().method, c.method);
    EXPECT_EQ(seen.front().body, c.body);
    EXPECT_EQ(answer.has_value(), c.seen == 2);
    if (!answer) {
      EXPECT_EQ(answer.error().message(),
                "the connection closed before the answer came; the request "
                "is not sent again, as the service may have acted on it");
      EXPECT_TRUE(IsTransient(answer));
    } else {
      EXPECT_EQ(answer->status_code, 200);
      EXPECT_EQ(seen.back().connection, 2);
    }
    // The client is still of use afterwards.
    Result<Response> next = client.Get(server.Url() + "/api/discovery");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->status_code, 200);
  }
}

TEST_F(ClientTest, SendsTheRequestAsBuilt) {
  const std::string url = server_.Url() + "/api/x?tenant_id={a}";
  const std::string host = Local(server_.port());
  struct Case {
    Request request;
    std::string method;
    Fields headers;
  };
  Request with_host = MakeRequest("GET", url);
  with_host.host = "custom.example:8443";
  const Case cases[] = {
      {MakeRequest("GET", url), "GET", {{"Accept", "*/*"}, {"Host", host}}},
      {with_host, "GET", {{"Accept", "*/*"}, {"Host", "custom.example:8443"}}},
      {MakeRequest("DELETE", url, "", {{"Authorization", "Bearer t"}}),
       "DELETE",
       {{"Accept", "*/*"}, {"Authorization", "Bearer t"}, {"Host", host}}},
      {MakeRequest("DELETE", url, "{}", {{"Content-Type", "application/json"}}),
       "DELETE",
       {{"Accept", "*/*"},
        {"Content-Length", "2"},
        {"Content-Type", "application/json"},
        {"Host", host}}},
      // libcurl would label the body as a form; the caller gave no type.
      {MakeRequest("POST", url, "a=b"),
       "POST",
       {{"Accept", "*/*"}, {"Content-Length", "3"}, {"Host", host}}},
      {MakeRequest("POST", url),
       "POST",
       {{"Accept", "*/*"}, {"Content-Length", "0"}, {"Host", host}}},
      {MakeRequest("PUT", url, "x", {{"Content-Type", "text/plain"}}),
       "PUT",
       {{"Accept", "*/*"},
        {"Content-Length", "1"},
        {"Content-Type", "text/plain"},
        {"Host", host}}},
  };
  Client client(Trusting());
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.request));
    Result<Response> response = client.Do(c.request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    const ReceivedRequest received = server_.requests().back();
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.target, "/api/x?tenant_id={a}");
    EXPECT_EQ(received.headers, c.headers);
    EXPECT_EQ(received.body, c.request.body);
  }
}

TEST_F(ClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  Client client(Trusting());
  Request request = MakeRequest("GET", server_.Url() + "/x", "",
                                {{"X-Bad", "a\r\nInjected: yes"}});
  Result<Response> response = client.Do(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            "invalid header field value for \"X-Bad\"");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, ALargeBodyWithNULBytesTravelsIntactBothWays) {
  std::string body(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7) % 256);
  }
  server_.SetHandler([](const ReceivedRequest& received) {
    return Reply(200, received.body, {}, "application/octet-stream");
  });
  Client client(Trusting());
  Result<Response> response =
      client.Do(MakeRequest("POST", server_.Url() + "/upload", body,
                            {{"Content-Type", "application/octet-stream"}}));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  const ReceivedRequest received = server_.requests().back();
  EXPECT_EQ(received.headers,
            (Fields{{"Accept", "*/*"},
                     {"Content-Length", "8388608"},
                     {"Content-Type", "application/octet-stream"},
                     {"Host", Local(server_.port())}}));
  EXPECT_TRUE(received.body == body) << "the server got other bytes";
  EXPECT_TRUE(response->body == body) << "the client read other bytes";
}

// Answers "/start" with a redirect and everything else with 200 "done".
Reply RedirectOnce(const ReceivedRequest& received, int status,
                   const std::string& location) {
  if (received.target != "/start") return Reply(200, "done");
  Reply reply(status);
  if (!location.empty()) reply.headers = {{"Location", location}};
  return reply;
}

TEST_F(ClientTest, FollowsRedirectsAsBrowsersDo) {
  const Headers sent_headers = {{"Authorization", "Bearer token"},
                                {"Content-Type", "text/plain"},
                                {"Cookie", "c=1"},
                                {"X-Trace", "7"}};
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const bool other_host : {false, true}) {
      SCOPED_TRACE(std::to_string(status) +
                   (other_host ? " to another host" : " to the same host"));
      const std::string target_host =
          other_host ? "localhost:" + std::to_string(server_.port())
                     : Local(server_.port());
      const std::string location =
          other_host ? "https://" + target_host + "/target" : "/target";
      server_.SetHandler([&](const ReceivedRequest& received) {
        return RedirectOnce(received, status, location);
      });
      const std::size_t before = server_.requests().size();

      Client client(Trusting());
      Result<Response> response = client.Do(MakeRequest(
          "POST", server_.Url() + "/start", "payload", sent_headers));

      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->status_code, 200);
      EXPECT_EQ(response->body, "done");
      const std::vector<ReceivedRequest> all = server_.requests();
      ASSERT_EQ(all.size(), before + 2);
      const ReceivedRequest& followed = all.back();
      EXPECT_EQ(followed.target, "/target");
      const bool keeps_body = status == 307 || status == 308;
      Fields expected = {{"Accept", "*/*"}};
      if (!other_host) expected.push_back({"Authorization", "Bearer token"});
      if (keeps_body) {
        expected.push_back({"Content-Length", "7"});
        expected.push_back({"Content-Type", "text/plain"});
      }
      if (!other_host) expected.push_back({"Cookie", "c=1"});
      expected.push_back({"Host", target_host});
      expected.push_back({"X-Trace", "7"});
      EXPECT_EQ(followed.method, keeps_body ? "POST" : "GET");
      EXPECT_EQ(followed.body, keeps_body ? "payload" : "");
      EXPECT_EQ(followed.headers, expected);
    }
  }
}

TEST_F(ClientTest, CredentialsDoNotFollowToAnotherPortOrScheme) {
  HttpsServer other_port(local_cert_);
  HttpsServerOptions plain_options;
  plain_options.plain_http = true;
  HttpsServer plain(plain_options);
  struct Case {
    std::string name;
    HttpsServer* start;
    HttpsServer* target;
    bool kept;
  };
  const Case cases[] = {
      {"same origin", &server_, &server_, true},
      {"another port", &server_, &other_port, false},
      {"http to https", &plain, &server_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string location = c.target->Url() + "/target";
    c.start->SetHandler([&](const ReceivedRequest& received) {
      return RedirectOnce(received, 302, location);
    });
    c.target->SetHandler([&](const ReceivedRequest& received) {
      return RedirectOnce(received, 302, location);
    });
    Client client(Trusting());
    Result<Response> response = client.Do(MakeRequest(
        "GET", c.start->Url() + "/start", "",
        {{"Authorization", "Bearer token"}, {"Cookie", "c=1"}}));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, "done");
    const ReceivedRequest followed = c.target->requests().back();
    EXPECT_EQ(followed.target, "/target");
    EXPECT_EQ(followed.Header("Authorization"), c.kept ? "Bearer token" : "");
    EXPECT_EQ(followed.Header("Cookie"), c.kept ? "c=1" : "");
  }
}

TEST_F(ClientTest, NoCredentialsOrBodyGoFromHttpsToHttp) {
  HttpsServerOptions plain_options;
  plain_options.plain_http = true;
  HttpsServer plain(plain_options);
  const std::string location = plain.Url() + "/target";
  struct Case {
    std::string name;
    Request request;
    int status;
    bool followed;
  };
  const std::string start = server_.Url() + "/start";
  const Case cases[] = {
      {"bearer token", MakeRequest("GET", start, "", {{"Authorization", "Bearer t"}}),
       307, false},
      {"cookie", MakeRequest("DELETE", start, "", {{"Cookie", "c=1"}}), 302,
       false},
      {"body kept by 307", MakeRequest("POST", start, "key"), 307, false},
      {"body dropped by 302", MakeRequest("POST", start, "form"), 302, false},
      {"neither", MakeRequest("GET", start, "", {{"X-Trace", "7"}}), 302, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const ReceivedRequest& received) {
      return RedirectOnce(received, c.status, location);
    });
    const std::size_t before = plain.requests().size();
    Client client(Trusting());
    int hook_calls = 0;
    client.SetCheckRedirect([&](const Request&, const std::vector<Request>&) {
      ++hook_calls;
      return Status{};
    });
    Result<Response> response = client.Do(c.request);
    if (c.followed) {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->body, "ok");
      EXPECT_EQ(plain.requests().size(), before + 1);
      EXPECT_EQ(hook_calls, 1);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message(),
                "redirect to " + Quote(location) +
                    " refused: a request with credentials or a body does "
                    "not leave https for http");
      // Nothing reached the plain server, and the hook was not asked.
      EXPECT_EQ(plain.requests().size(), before);
      EXPECT_EQ(hook_calls, 0);
    }
  }
}

TEST_F(ClientTest, AnAnswerLargerThanTheLimitEndsTheRequest) {
  constexpr std::size_t kLimit = 1024 * 1024;
  struct Case {
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {kLimit, true}, {kLimit + 1, false}, {8 * kLimit, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    server_.SetHandler([&](const ReceivedRequest&) {
      return Reply(200, std::string(c.size, 'x'));
    });
    ClientOptions options = Trusting();
    options.max_response_bytes = kLimit;
    Client client(options);
    Result<Response> response = client.Get(server_.Url() + "/big");
    if (c.accepted) {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message(),
                "response body exceeds the limit of 1 MiB");
    }
  }
}

TEST_F(ClientTest, OtherRedirectStatusesAreAnswers) {
  struct Case {
    int status;
    std::string location;
  };
  const Case cases[] = {{300, "/target"}, {304, "/target"}, {302, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    server_.SetHandler([&](const ReceivedRequest& received) {
      return RedirectOnce(received, c.status, c.location);
    });
    const std::size_t before = server_.requests().size();
    Client client(Trusting());
    Result<Response> response = client.Get(server_.Url() + "/start");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status_code, c.status);
    EXPECT_EQ(server_.requests().size(), before + 1);
  }
}

TEST_F(ClientTest, ARelativeRedirectKeepsTheRequestsHost) {
  server_.SetHandler([](const ReceivedRequest& received) {
    return RedirectOnce(received, 302, "/target");
  });
  Client client(Trusting());
  Request request = MakeRequest("GET", server_.Url() + "/start");
  request.host = "brand.example";
  ASSERT_TRUE(client.Do(request).has_value());
  EXPECT_EQ(server_.requests().back().Header("Host"), "brand.example");
}

TEST_F(ClientTest, RedirectToAnotherSchemeIsRefused) {
  server_.SetHandler([](const ReceivedRequest& received) {
    return RedirectOnce(received, 302, "ftp://127.0.0.1/file");
  });
  Client client(Trusting());
  int hook_calls = 0;
  client.SetCheckRedirect([&](const Request&, const std::vector<Request>&) {
    ++hook_calls;
    return Status{};
  });
  Result<Response> response = client.Get(server_.Url() + "/start");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            "redirect to \"ftp://127.0.0.1/file\": unsupported protocol "
            "scheme \"ftp\"");
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// "/a" → 307 "/b" → 303 "/c" → 200.
Reply Chain(const ReceivedRequest& received) {
  if (received.target == "/a") {
    return Reply(307, "", {{"Location", "/b"}});
  }
  if (received.target == "/b") {
    return Reply(303, "", {{"Location", "/c"}});
  }
  return Reply(200, "end of " + received.target);
}

TEST_F(ClientTest, TheHookSeesTheNextRequestAndTheOnesSent) {
  server_.SetHandler(Chain);
  Client client(Trusting());
  std::vector<std::string> calls;
  client.SetCheckRedirect(
      [&](const Request& next, const std::vector<Request>& via) {
        std::string call = "next: " + Describe(next) + "\n";
        for (const Request& sent : via) call += "via: " + Describe(sent) + "\n";
        calls.push_back(call);
        return Status{};
      });
  const std::string base = server_.Url();
  Result<Response> response = client.Do(MakeRequest(
      "POST", base + "/a", "form", {{"Content-Type", "text/plain"}}));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "end of /c");
  // The requests already sent come without their bodies: the hook needs
  // none, and a large body is not copied at every redirect.
  const std::string a_sent =
      "POST " + base + "/a\nhost=\nContent-Type: text/plain\nbody=";
  const std::string b_next =
      "POST " + base + "/b\nhost=\nContent-Type: text/plain\nbody=form";
  const std::string b_sent =
      "POST " + base + "/b\nhost=\nContent-Type: text/plain\nbody=";
  const std::string c = "GET " + base + "/c\nhost=\nbody=";
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "next: " + b_next + "\nvia: " + a_sent + "\n",
                "next: " + c + "\nvia: " + a_sent + "\nvia: " + b_sent + "\n"}));
}

TEST_F(ClientTest, AHookErrorEndsTheRequestUnchanged) {
  server_.SetHandler(Chain);
  Client client(Trusting());
  client.SetCheckRedirect([](const Request&, const std::vector<Request>&) {
    return Status(Wrap("redirect refused", Error("by the test")));
  });
  Result<Response> response = client.Get(server_.Url() + "/a");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "redirect refused: by the test");
  ASSERT_NE(response.error().cause(), nullptr);
  EXPECT_EQ(response.error().cause()->message(), "by the test");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ClientTest, TheHookMaySendThroughTheSameClient) {
  server_.SetHandler([](const ReceivedRequest& received) {
    if (received.target == "/a") {
      return Reply(302, "", {{"Location", "/b"}});
    }
    if (received.target == "/b") {
      return Reply(302, "", {{"Location", "/c"}});
    }
    return Reply(200, "end");
  });
  Client client(Trusting());
  // As sign-in does: send the next request itself, then let the client go on.
  client.SetCheckRedirect(
      [&client](const Request& next, const std::vector<Request>&) -> Status {
        Result<Response> nested = client.Do(next);
        if (!nested) return Fail(nested.error());
        return {};
      });
  Result<Response> response = client.Get(server_.Url() + "/a");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "end");
  std::vector<std::string> targets;
  for (const ReceivedRequest& received : server_.requests()) {
    targets.push_back(received.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/b", "/c", "/c", "/b",
                                               "/c", "/c"}));
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(ClientTest, TheTenthRedirectStopsTheRequestUnlessAHookDecides) {
  // "/0" → "/1" → ... → "/12", which answers 200.
  server_.SetHandler([](const ReceivedRequest& received) {
    const int step = std::stoi(received.target.substr(1));
    if (step == 12) return Reply(200, "arrived");
    return Reply(302, "", {{"Location", "/" + std::to_string(step + 1)}});
  });
  Client client(Trusting());

  Result<Response> stopped = client.Get(server_.Url() + "/0");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped after 10 redirects");
  ASSERT_EQ(server_.requests().size(), 10u);
  EXPECT_EQ(server_.requests().back().target, "/9");

  client.SetCheckRedirect(
      [](const Request&, const std::vector<Request>&) { return Status{}; });
  Result<Response> arrived = client.Get(server_.Url() + "/0");
  ASSERT_TRUE(arrived.has_value()) << arrived.error().message();
  EXPECT_EQ(arrived->body, "arrived");
  EXPECT_EQ(server_.requests().size(), 10u + 13u);

  client.SetCheckRedirect({});
  stopped = client.Get(server_.Url() + "/2");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped after 10 redirects");
}

// libcurl reports how long a failed connect took; the time varies.
std::string WithoutTimings(std::string message) {
  const std::string after = " after ";
  const std::size_t start = message.find(after);
  const std::size_t end = message.find(" ms", start);
  if (start == std::string::npos || end == std::string::npos) return message;
  return message.replace(start + after.size(), end - start - after.size(), "N");
}

// The outcome of one request in one line, so that lists compare at once.
std::string Outcome(const Result<Response>& outcome) {
  if (!outcome) return "error: " + WithoutTimings(outcome.error().message());
  return std::to_string(outcome->status_code) + " " +
         std::string(outcome->body);
}

std::vector<std::string> Outcomes(
    const std::vector<Result<Response>>& outcomes) {
  std::vector<std::string> lines;
  for (const Result<Response>& outcome : outcomes) {
    lines.push_back(Outcome(outcome));
  }
  return lines;
}

std::string LeafOf(const CertificateFiles& files) {
  std::ifstream file(files.cert_file, std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(file), {});
  Result<std::string> der = FirstCertificateDER(pem);
  EXPECT_TRUE(der) << files.cert_file;
  return der ? *der : "";
}

// A server with a certificate of its own for each of three tenant names.
class ClientManyTest : public ClientTest {
 protected:
  HttpsServerOptions Tenants() {
    HttpsServerOptions options = WithBrand(local_cert_, brand_cert_);
    for (const std::string& name : kTenants) {
      options.by_server_name[name] = tenant_certs_[name];
    }
    return options;
  }

  const std::vector<std::string> kTenants = {"t1.localhost", "t2.localhost",
                                             "t3.localhost"};
  std::map<std::string, CertificateFiles> tenant_certs_ = [this] {
    std::map<std::string, CertificateFiles> certs;
    for (const std::string& name : kTenants) certs[name] = pki_.Issue({name});
    return certs;
  }();
};

TEST_F(ClientManyTest, AnswersInOrderEachWithItsOwnServerName) {
  // The earlier requests take longer, so they finish out of order.
  HttpsServer server(Tenants(), [](const ReceivedRequest& received) {
    const int delay = 5 - std::stoi(received.target.substr(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * delay));
    return Reply(200, received.server_name + " " + received.target + " " +
                          received.Header("Host"));
  });
  const std::string port = std::to_string(server.port());
  const std::string url = server.Url();
  struct Case {
    std::string server_name;
    std::string host;
    std::string outcome;
  };
  const Case cases[] = {
      {"t1.localhost", "", "200 t1.localhost /0 127.0.0.1:" + port},
      {"t2.localhost", "t2.localhost", "200 t2.localhost /1 t2.localhost"},
      // Without a name of its own, the client's applies.
      {"", "", "200 brand.localhost /2 127.0.0.1:" + port},
      {"t3.localhost", "portal.t3.example",
       "200 t3.localhost /3 portal.t3.example"},
      {"t1.localhost", "t1.localhost", "200 t1.localhost /4 t1.localhost"},
      {"t2.localhost", "", "200 t2.localhost /5 127.0.0.1:" + port},
  };
  std::vector<Request> requests;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Request request =
        MakeRequest("GET", url + "/" + std::to_string(requests.size()));
    request.server_name = c.server_name;
    request.host = c.host;
    requests.push_back(request);
    expected.push_back(c.outcome);
  }
  Client client(Trusting());
  client.SetServerName("brand.localhost");

  const std::vector<Result<Response>> outcomes = client.DoMany(requests, 6);

  EXPECT_EQ(Outcomes(outcomes), expected);
  // They were in flight together, so the first answer came last.
  EXPECT_EQ(server.most_open_connections(), 6);
}

TEST_F(ClientManyTest, SkipsCertificateChecksOnlyForTheRequestsThatAsk) {
  TestPki stranger;
  HttpsServer untrusted(stranger.Issue({"127.0.0.1"}));
  const std::string refused =
      "error: SSL certificate problem: unable to get local issuer "
      "certificate";
  std::vector<Request> requests;
  for (const bool skip : {false, true, false, true}) {
    Request request = MakeRequest("GET", untrusted.Url() + "/x");
    request.skip_certificate_checks = skip;
    requests.push_back(request);
  }
  Client client(Trusting());

  EXPECT_EQ(Outcomes(client.DoMany(requests, 2)),
            (std::vector<std::string>{refused, "200 ok", refused, "200 ok"}));
  // Do honours it too, and a connection made without checks is not lent to
  // a request that checks.
  EXPECT_EQ(Outcome(client.Do(requests[1])), "200 ok");
  EXPECT_EQ(Outcome(client.Do(requests[0])), refused);
  EXPECT_EQ(untrusted.requests().size(), 3u);
}

TEST_F(ClientManyTest, FailuresStayWithTheirRequestsAndReadAsDosDo) {
  server_.SetHandler([](const ReceivedRequest& received) {
    if (received.target == "/moved") {
      return Reply(302, "", {{"Location", "/elsewhere"}});
    }
    return Reply(200, "at " + received.target);
  });
  const std::string dead = "https://127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    std::string name;
    Request request;
    std::string outcome;
  };
  const Case cases[] = {
      {"answer", MakeRequest("GET", server_.Url() + "/a"), "200 at /a"},
      {"refused port", MakeRequest("GET", dead + "/b"),
       "error: Failed to connect to 127.0.0.1 port " + dead.substr(18) +
           " after N ms: Couldn't connect to server"},
      {"redirect not followed", MakeRequest("GET", server_.Url() + "/moved"),
       "302 "},
      {"no scheme", MakeRequest("GET", "example.com/c"),
       "error: parse \"example.com/c\": bad scheme"},
      {"split header",
       MakeRequest("GET", server_.Url() + "/d", "", {{"X-Bad", "a\r\nb: c"}}),
       "error: invalid header field value for \"X-Bad\""},
      {"body", MakeRequest("POST", server_.Url() + "/e", "payload"),
       "200 at /e"},
  };
  std::vector<Request> requests;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    requests.push_back(c.request);
    expected.push_back(c.outcome);
  }
  Client client(Trusting());

  EXPECT_EQ(Outcomes(client.DoMany(requests, 3)), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "redirect not followed") continue;  // Do follows it.
    EXPECT_EQ(Outcome(client.Do(c.request)), c.outcome);
  }
  std::vector<std::string> targets;
  for (const ReceivedRequest& received : server_.requests()) {
    targets.push_back(received.method + " " + received.target + " " +
                      received.body);
  }
  std::sort(targets.begin(), targets.begin() + 3);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /a ", "GET /moved ",
                                               "POST /e payload", "GET /a ",
                                               "POST /e payload"}));
}

// Counts the requests a server is answering at one time. Until as many
// as `expected` have been seen together, each answer waits (a while) for
// the others, so that a slow handshake on a loaded machine cannot hide
// the overlap; a client that runs them one by one still shows one.
class ConcurrencyMeter {
 public:
  explicit ConcurrencyMeter(int expected) : expected_(expected) {}

  Reply Answer(const ReceivedRequest& received) {
    std::unique_lock lock(mutex_);
    most_ = std::max(most_, ++now_);
    reached_.notify_all();
    reached_.wait_for(lock, std::chrono::seconds(2),
                      [this] { return most_ >= expected_; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    lock.lock();
    --now_;
    return Reply(200, received.target);
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  const int expected_;
  mutable std::mutex mutex_;
  std::condition_variable reached_;
  int now_ = 0;
  int most_ = 0;
};

TEST_F(ClientManyTest, RunsAtMostParallelTransfersAtOnce) {
  struct Case {
    int parallel;
    bool fresh;
  };
  const Case cases[] = {{1, false}, {3, false}, {3, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parallel) +
                 (c.fresh ? " on fresh connections" : " on kept ones"));
    const int bound = std::max(c.parallel, 1);
    ConcurrencyMeter meter(bound);
    HttpsServer server(local_cert_, [&meter](const ReceivedRequest& received) {
      return meter.Answer(received);
    });
    std::vector<Request> requests;
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i) {
      const std::string target = "/" + std::to_string(i);
      Request request = MakeRequest("GET", server.Url() + target);
      request.fresh_connection = c.fresh;
      requests.push_back(request);
      expected.push_back("200 " + target);
    }
    {
      Client client(Trusting());
      EXPECT_EQ(Outcomes(client.DoMany(requests, c.parallel)), expected);
    }
    EXPECT_LE(meter.most(), bound);
    if (bound > 1) {
      EXPECT_GT(meter.most(), 1);
    } else {
      EXPECT_EQ(meter.most(), 1);
    }
    if (c.fresh) {
      EXPECT_EQ(server.connections(), 9);
    } else {
      // Kept connections serve the next requests. (A closed connection is
      // counted closed only once the server notices, so only kept ones
      // give an exact count.)
      EXPECT_LE(server.most_open_connections(), bound);
      EXPECT_EQ(server.connections(), server.most_open_connections());
    }
  }
}

// The caller's chore goes on while the answers are awaited, and is done in
// full by the time DoEach returns, however the transfers end; each answer
// is handed over as it comes in, the quick one before the slow one.
TEST_F(ClientManyTest, DoesTheChoreWhileTheAnswersAreAwaited) {
  // A piece takes a millisecond: the chore outlasts a handshake.
  constexpr int kPieces = 2000;
  bool slow = true;
  std::mutex mutex;
  std::condition_variable progressed;
  int done = 0;
  int at_arrival = -1;
  int after_wait = -1;
  const HTTPClient::Chore chore = [&] {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex);
    ++done;
    progressed.notify_all();
    return done < kPieces;
  };
  // The answer waits (a while) for the chore to move on meanwhile, long
  // enough for the refused connection to be reported first.
  HttpsServer server(local_cert_, [&](const ReceivedRequest& received) {
    std::unique_lock lock(mutex);
    at_arrival = done;
    progressed.wait_for(lock, std::chrono::seconds(2),
                        [&] { return done >= at_arrival + 50; });
    after_wait = done;
    return Reply(200, received.target);
  });
  const std::string dead = "https://127.0.0.1:" + std::to_string(DeadPort());
  const std::vector<Request> requests = {
      MakeRequest("GET", server.Url() + "/a"),
      MakeRequest("GET", dead + "/b")};
  Client client(Trusting());

  std::vector<std::size_t> order;
  std::vector<Result<Response>> answers(2, Fail("not answered"));
  client.DoEach(
      requests, 2,
      [&](std::size_t index, Result<Response> answer) {
        order.push_back(index);
        answers[index] = std::move(answer);
      },
      chore);

  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(Outcomes(answers)[0], "200 /a");
  EXPECT_EQ(answers[1].error().message().substr(0, 21), "Failed to connect to ");
  EXPECT_EQ(done, kPieces);
  EXPECT_LT(at_arrival, kPieces);
  EXPECT_GE(after_wait, at_arrival + 50);

  // No request at all: the chore is still done.
  slow = false;
  done = 0;
  client.DoEach(
      {}, 2, [](std::size_t, Result<Response>) { ADD_FAILURE(); }, chore);
  EXPECT_EQ(done, kPieces);
}

TEST_F(ClientManyTest, FreshConnectionsEachShowTheirOwnCertificate) {
  HttpsServer server(Tenants());
  std::vector<Request> requests;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : kTenants) {
      Request request = MakeRequest("GET", server.Url() + "/probe");
      request.server_name = name;
      request.fresh_connection = true;
      request.capture_presented_leaf = true;
      requests.push_back(request);
    }
  }
  Client client(Trusting());

  const std::vector<Result<Response>> outcomes = client.DoMany(requests, 4);

  ASSERT_EQ(outcomes.size(), requests.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(requests[i].server_name);
    ASSERT_TRUE(outcomes[i]) << outcomes[i].error().message();
    EXPECT_EQ(outcomes[i]->presented_leaf_der,
              LeafOf(tenant_certs_[requests[i].server_name]));
  }
  std::set<int> connections;
  for (const ReceivedRequest& received : server.requests()) {
    EXPECT_FALSE(received.session_reused);
    connections.insert(received.connection);
  }
  EXPECT_EQ(connections.size(), 6u);
  EXPECT_EQ(server.connections(), 6);
  // The server sees a close only when its next read ends, a moment after
  // the client closed: wait for that, boundedly. A connection the client
  // kept would stay open past the wait.
  for (int i = 0; i < 500 && server.open_connections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.open_connections(), 0);
}

TEST_F(ClientManyTest, ADiscardedBodyIsReadButNotKept) {
  constexpr std::size_t kLimit = 1024 * 1024;
  server_.SetHandler([](const ReceivedRequest& received) {
    return Reply(200, std::string(2 * kLimit, 'x'),
                 {{"X-Target", received.target}});
  });
  ClientOptions options = Trusting();
  options.max_response_bytes = kLimit;
  Client client(options);
  std::vector<Request> requests;
  for (const bool discard : {true, false, true}) {
    Request request = MakeRequest("GET", server_.Url() + "/big");
    request.discard_body = discard;
    requests.push_back(request);
  }

  EXPECT_EQ(
      Outcomes(client.DoMany(requests, 3)),
      (std::vector<std::string>{
          "200 ", "error: response body exceeds the limit of 1 MiB", "200 "}));
  EXPECT_EQ(Outcome(client.Do(requests[0])), "200 ");
}

// A server that hangs must cost a request no more than its time limit, and
// the failure must read as one of the transport's, which callers retry.
TEST_F(ClientTest, ATransferPastItsTimeLimitFailsInsteadOfHanging) {
  using testing::StallingServer;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  StallingServer no_handshake(StallingServer::Stall::kHandshake, local_cert_);
  StallingServer no_answer(StallingServer::Stall::kAfterHandshake,
                           local_cert_);
  server_.SetHandler([&no_answer](const ReceivedRequest&) {
    return Reply(307, "", {{"Location", no_answer.Url() + "/moved"}});
  });
  struct Case {
    std::string name;
    std::string url;
    std::string method;
    std::size_t body_bytes;
    TimeLimits limits;
    std::string message_start;
    // DoMany does not follow redirects.
    bool many = true;
  };
  const std::vector<Case> cases = {
      {"a TLS handshake that never completes", no_handshake.Url(), "GET", 0,
       TimeLimits{.connect = milliseconds(1000)},
       "Connection timed out after "},
      {"an answer that never comes", no_answer.Url(), "GET", 0,
       TimeLimits{.total = milliseconds(1000)},
       "Operation timed out after "},
      {"an answer that never comes after a redirect", server_.Url(), "GET", 0,
       TimeLimits{.total = milliseconds(1000)}, "Operation timed out after ",
       false},
      // More than the socket buffers of both ends hold.
      {"an upload that the server stops reading", no_answer.Url(), "PUT",
       32 << 20, TimeLimits{.stall = seconds(1)}, "Operation too slow. ",
       true},
  };
  for (const Case& c : cases) {
    for (const bool many : {false, true}) {
      if (many && !c.many) continue;
      SCOPED_TRACE(c.name + (many ? " (DoMany)" : " (Do)"));
      Client client(Trusting());
      Request request =
          MakeRequest(c.method, c.url + "/", std::string(c.body_bytes, 'x'));
      request.limits = c.limits;
      const auto start = std::chrono::steady_clock::now();

      const Result<Response> answer =
          many ? std::move(client.DoMany({request}, 2)[0])
               : client.Do(request);

      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(answer) << answer->status_code;
      EXPECT_TRUE(answer.error().message().starts_with(c.message_start))
          << answer.error().message();
      EXPECT_TRUE(IsTransient(answer));
      // Only that it did not hang: the servers hold on for 30 s.
      EXPECT_LT(took, seconds(15));
    }
  }
}

TEST(ScriptedHTTPClientTest, DoManyAnswersInOrderAndRecordsTheCall) {
  testing::ScriptedHTTPClient client;
  client.Answer(200, "first", "leaf-a");
  client.Redirect(302, "/elsewhere");
  client.FailWith("connection reset by peer");
  client.Answer(503, "busy", "leaf-b");
  std::vector<Request> requests;
  for (const std::string name : {"a", "b", "c", "d"}) {
    Request request = MakeRequest("GET", "https://" + name + ".example/");
    request.capture_presented_leaf = name == "a";
    request.discard_body = name == "d";
    requests.push_back(request);
  }

  const std::vector<Result<Response>> outcomes = client.DoMany(requests, 7);

  EXPECT_EQ(
      Outcomes(outcomes),
      (std::vector<std::string>{"200 first", "302 ",
                                "error: connection reset by peer", "503 "}));
  EXPECT_EQ(outcomes[0]->presented_leaf_der, "leaf-a");
  EXPECT_EQ(outcomes[3]->presented_leaf_der, "");
  EXPECT_EQ(client.parallel_calls, (std::vector<int>{7}));
  std::vector<std::string> sent;
  for (const Request& request : client.requests) sent.push_back(request.url);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "https://a.example/", "https://b.example/",
                      "https://c.example/", "https://d.example/"}));
  EXPECT_EQ(Outcome(client.DoMany(requests, 1)[0]),
            "error: scripted client: no answer queued for GET "
            "https://a.example/");
}

}  // namespace
}  // namespace ossimar
