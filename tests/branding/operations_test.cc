#include "branding/operations.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/temp_dir.h"

namespace ossimar {
namespace {

using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;
using testing::TempDir;

constexpr char kPrompt[] = "Please enter your password: \n";
constexpr char kPassword[] = "pa ss+word";
constexpr char kToken[] = "token-7f3a9c";
constexpr char kServerURL[] = "https://mc-dc1.test:8443";
constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";


const Headers kAuthorizedHeaders = {
    {"Content-Type", "application/json; charset=utf-8"},
    {"Authorization", SecretString(std::string("Bearer ") + kToken)},
};

class BrandingTest : public ::testing::Test {
 protected:
  void AnswerDiscovery(const std::string& server_url = kServerURL) {
    client_.Answer(200,
                   R"({"login":"admin","server_url":")" + server_url + R"("})");
  }
  void AnswerToken() {
    client_.Answer(200, std::string(R"({"id_token":")") + kToken + R"("})");
  }

  setCertParams Params() {
    return setCertParams{
        .user = "admin",
        .host_url = "https://entry.test",
        .cname = "portal.partner.test",
        .tenant_id = kTenant,
        .cert_file = dir_.Write("cert.pem", "-----CERT <&>-----\n"),
        .key_file = dir_.Write("key.pem", "-----KEY-----\n"),
        .use_letsencrypt = false,
    };
  }

  Status SetCert(const setCertParams& params, bool verify = false,
                 int retries = 10) {
    return setCert(client_, params, verify, retries, 0, console_);
  }

  // Neither secret may reach what the user or a log sees.
  void ExpectNoSecretsShown() {
    for (const std::string& stream : {out_.str(), err_.str()}) {
      EXPECT_EQ(stream.find(kPassword), std::string::npos);
      EXPECT_EQ(stream.find(kToken), std::string::npos);
    }
  }

  ScriptedHTTPClient client_;
  ScriptedTerminal terminal_{std::string(kPassword) + "\r"};
  std::ostringstream out_;
  std::ostringstream err_;
  Console console_{out_, err_, terminal_};
  TempDir dir_;
};

TEST_F(BrandingTest, SetCertChecksInputsInOrderBeforeThePrompt) {
  struct Case {
    std::string name;
    void (*change)(setCertParams&);
    bool discovery_answers;
    std::string message;  // empty: the missing key file's message
  };
  const std::vector<Case> cases = {
      {"no user", [](setCertParams& p) { p.user.clear(); }, false,
       "username flag is required"},
      {"no cname", [](setCertParams& p) { p.cname.clear(); }, true,
       "cname is required"},
      {"bad cname", [](setCertParams& p) { p.cname = "a_b.test"; }, true,
       "provided cname is not a valid hostname"},
      {"no tenant", [](setCertParams& p) { p.tenant_id.clear(); }, true,
       "tenantID is required"},
      {"bad tenant",
       [](setCertParams& p) {
         p.tenant_id = "11111111-2222-3333-4444-55555555555g";
       },
       true,
       "tenantID is not a valid uuid: [11111111-2222-3333-4444-55555555555g]"},
      {"missing key file", [](setCertParams& p) { p.key_file += ".missing"; },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHTTPClient client;
    ScriptedTerminal terminal(std::string(kPassword) + "\r");
    std::ostringstream out, err;
    const Console console{out, err, terminal};
    if (c.discovery_answers) {
      client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    }
    setCertParams params = Params();
    c.change(params);

    const Status result = setCert(client, params, false, 10, 0, console);

    ASSERT_FALSE(result);
    const std::string expected =
        c.message.empty()
            ? "the provided file name does not exist: " + params.key_file
            : c.message;
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(client.requests.size(), c.discovery_answers ? 1u : 0u);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(terminal.mode_changes, 0);
    EXPECT_EQ(terminal.bytes_read(), 0u);
  }
}

TEST_F(BrandingTest, DiscoveryFailureIsReturnedUnchanged) {
  client_.Answer(404, "not here");
  const Status result = SetCert(Params());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "get hostURL status was: 404");
  EXPECT_EQ(client_.requests[0].url,
            "https://entry.test/api/1/accounts/?login=admin");
}

TEST_F(BrandingTest, CnameMustBeAHostName) {
  const std::string long_label(1 << 20, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"intranet", true},
      {"portal.partner.test", true},
      {"a-b.c0.test", true},
      {"xn--bcher-kva.test", true},
      {long_label + ".test", true},
      {"portal.partner.test.", false},
      {"por_tal.test", false},
      {"-portal.test", false},
      {"portal-.test", false},
      {"portal..test", false},
      {".portal.test", false},
      {"*.partner.test", false},
      {"portal partner.test", false},
      {"portal.test\n", false},
      {"b\xc3\xbc"
       "cher.test",
       false},
      {long_label + "_", false},
  };
  for (const auto& [cname, valid] : cases) {
    SCOPED_TRACE(cname.size() > 64 ? cname.substr(0, 64) + "..." : cname);
    ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    setCertParams params = Params();
    params.cname = cname;
    params.tenant_id.clear();  // stops right after the cname check

    const Status result = setCert(client, params, false, 10, 0, console_);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              valid ? "tenantID is required"
                    : "provided cname is not a valid hostname");
  }
}

TEST_F(BrandingTest, TenantIDFormsAreAcceptedAndSentAsTyped) {
  const std::vector<std::string> forms = {
      "11111111-2222-3333-4444-555555555555",
      "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
      "{11111111-2222-3333-4444-555555555555}",
      "urn:uuid:11111111-2222-3333-4444-555555555555",
      "URN:UUID:11111111-2222-3333-4444-555555555555",
      "11111111222233334444555555555555",
  };
  for (const std::string& tenant : forms) {
    SCOPED_TRACE(tenant);
    ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    client.Answer(200, std::string(R"({"id_token":")") + kToken + R"("})");
    client.Answer(204);
    ScriptedTerminal terminal("pw\r");
    std::ostringstream out, err;
    setCertParams params = Params();
    params.tenant_id = tenant;
    params.use_letsencrypt = true;

    const Status result =
        setCert(client, params, false, 10, 0, Console{out, err, terminal});

    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(client.requests.size(), 3u);
    EXPECT_NE(client.requests[2].body.find("\"tenant_id\":\"" + tenant + "\""),
              std::string::npos)
        << client.requests[2].body;
    EXPECT_TRUE(out.str().ends_with(
        "Certificate successfully set for tenant: " + tenant + "\n"));
  }
}

TEST_F(BrandingTest, SetCertWithFilesSendsTheRecordAndWarnsAboutDNS) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(204);

  const Status result = SetCert(Params());

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(client_.requests.size(), 3u);
  EXPECT_EQ(client_.requests[1].url,
            std::string(kServerURL) + "/api/idp/v1/token");
  const Request& upload = client_.requests[2];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.url,
            std::string(kServerURL) + "/api/branding/v1/certificates");
  EXPECT_EQ(upload.headers, kAuthorizedHeaders);
  EXPECT_EQ(upload.body,
            R"({"certificate":"-----CERT \u003c\u0026\u003e-----\n",)"
            R"("key":"-----KEY-----\n",)"
            R"("tenant_id":"11111111-2222-3333-4444-555555555555",)"
            R"("cname":"portal.partner.test","use_letsencrypt":false})");
  EXPECT_EQ(out_.str(),
            std::string(kPrompt) +
                "WARNING: You must update the CNAME on your domain to "
                "portal.partner.test for this certificate to take effect. "
                "Please run the tool in verification mode to verify "
                "successful, delayed application and then update your DNS "
                "settings.\n\nPlease note, this must be done even if you are "
                "updating a certificate and already had a custom URL "
                "enabled.\nCertificate successfully set for tenant: "
                "11111111-2222-3333-4444-555555555555\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(client_.server_names.empty());
  EXPECT_EQ(terminal_.restores, 1);
  ExpectNoSecretsShown();
}

TEST_F(BrandingTest, LetsEncryptIgnoresNamedFiles) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(200);
  setCertParams params = Params();
  params.cert_file = "/nonexistent/cert.pem";
  params.key_file = "";
  params.use_letsencrypt = true;

  const Status result = SetCert(params);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(client_.requests[2].body,
            R"({"certificate":"","key":"",)"
            R"("tenant_id":"11111111-2222-3333-4444-555555555555",)"
            R"("cname":"portal.partner.test","use_letsencrypt":true})");
}

TEST_F(BrandingTest, RefusedUploadIsWrapped) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(
      400, R"({"domain":"branding","code":"bad_cert","message":"not PEM"})");

  const Status result = SetCert(Params());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to set certificate: failed to make request: "
            "[{Domain:branding Code:bad_cert Message:not PEM}]");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(),
            "failed to make request: [{Domain:branding Code:bad_cert "
            "Message:not PEM}]");
  ExpectNoSecretsShown();
}

TEST_F(BrandingTest, VerificationReportsTheCNAMETargetBeforeSuccess) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(204);
  client_.Answer(503, "not yet");
  client_.Answer(200, "welcome");

  const Status result = SetCert(Params(), /*verify=*/true);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(out_.str(),
            std::string(kPrompt) +
                "waiting for branding settings to update\n"
                "branding settings have not been updated yet\n"
                "\n"
                "New branding settings have been successfully updated for the "
                "provided certificate.\n"
                "Please create a CNAME record for your domain that will point "
                "to \"branded-dc1.test:8443\".\n"
                "Certificate successfully set for tenant: "
                "11111111-2222-3333-4444-555555555555\n");
  EXPECT_EQ(client_.server_names,
            std::vector<std::string>{"portal.partner.test"});
  ASSERT_EQ(client_.requests.size(), 5u);
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(client_.requests[i].method, "GET");
    EXPECT_EQ(client_.requests[i].url, "https://branded-dc1.test:8443");
    EXPECT_EQ(client_.requests[i].host, "portal.partner.test");
    EXPECT_EQ(client_.requests[i].body, "");
  }
}

TEST_F(BrandingTest, BrandedHostIsDerivedFromTheServerURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://mc-dc1.test", "https://branded-dc1.test"},
      {"https://dc2.test", "https://branded-dc2.test"},
      {"https://mc-dc1.test:8443/base", "https://branded-dc1.test:8443/base"},
      {"https://mc-mc-x.test", "https://branded-mc-x.test"},
      // Only "https://" is removed; another scheme stays inside the host.
      {"http://mc-dc1.test", "https://branded-http://mc-dc1.test"},
  };
  for (const auto& [server_url, probe_url] : cases) {
    SCOPED_TRACE(server_url);
    ScriptedHTTPClient client;
    client.Answer(200);
    std::ostringstream out;
    ASSERT_TRUE(
        verifyBrandingUpdated(client, server_url, "portal.test", 10, 0, out));
    ASSERT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(client.requests[0].url, probe_url);
  }
}

TEST_F(BrandingTest, ProbeThatCannotBeBuiltEndsVerificationAtOnce) {
  // The server URL is used as received; a space makes the probe unusable.
  const Result<Request> expected =
      NewRequest("GET", "https://branded-dc1 .test", "");
  ASSERT_FALSE(expected);
  std::ostringstream out;

  const Status result = verifyBrandingUpdated(client_, "https://mc-dc1 .test",
                                              "portal.test", 10, 0, out);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), expected.error().message());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(out.str(), "waiting for branding settings to update\n");
}

TEST_F(BrandingTest, VerificationRetriesUntilTheLastAttempt) {
  enum Answer { kOK, kNotYet, kBroken };
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::string error;  // empty: success
  };
  const std::vector<Answer> ten_not_yet(10, kNotYet);
  std::vector<Answer> ten_then_ok = ten_not_yet;
  ten_then_ok.push_back(kOK);
  std::vector<Answer> eleven_not_yet = ten_not_yet;
  eleven_not_yet.push_back(kNotYet);
  std::vector<Answer> broken_then_not_yet(10, kBroken);
  broken_then_not_yet.push_back(kNotYet);
  const std::vector<Answer> all_broken(11, kBroken);
  const std::vector<Case> cases = {
      {"first attempt", {kOK}, ""},
      {"eleventh attempt", ten_then_ok, ""},
      {"eleven answers", eleven_not_yet,
       "ran out of retries checking for updated branding settings"},
      {"answer after failures", broken_then_not_yet,
       "ran out of retries checking for updated branding settings"},
      {"all failed", all_broken,
       "ran out of retries with error: certificate for another name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHTTPClient client;
    for (Answer a : c.answers) {
      if (a == kBroken) client.FailWith("certificate for another name");
      if (a == kNotYet) client.Answer(404, "no branding");
      if (a == kOK) client.Answer(200);
    }
    std::ostringstream out;

    const Status result =
        verifyBrandingUpdated(client, kServerURL, "portal.test", 10, 0, out);

    EXPECT_EQ(client.requests.size(), c.answers.size());
    const std::size_t failures = c.answers.size() - (c.error.empty() ? 1 : 0);
    std::string expected_out = "waiting for branding settings to update\n";
    for (std::size_t i = 0; i < failures; ++i) {
      expected_out += "branding settings have not been updated yet\n";
    }
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(out.str().starts_with(expected_out + "\nNew branding"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(out.str(), expected_out);
    }
  }
}

TEST_F(BrandingTest, LastTransportErrorStaysReachable) {
  for (int i = 0; i < 3; ++i) client_.FailWith("connection refused");
  std::ostringstream out;
  const Status result =
      verifyBrandingUpdated(client_, kServerURL, "portal.test", 2, 0, out);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "connection refused");
}

TEST_F(BrandingTest, DeleteChecksBeforeAnyRequest) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", kTenant, "hosturl flag is required"},
      {"https://entry.test", "", "tenantID is required"},
      {"https://entry.test", "1111111-2222-3333-4444-5555555555555",
       "tenantID is not a valid uuid: [1111111-2222-3333-4444-5555555555555]"},
  };
  for (const auto& [host_url, tenant, message] : cases) {
    SCOPED_TRACE(message);
    ScriptedHTTPClient client;
    const Status result =
        deleteCert(client, tenant, "admin", host_url, false, console_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_TRUE(client.requests.empty());
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BrandingTest, DeleteEscapesTheTenantIDInTheQuery) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(204);
  const std::string tenant = "{11111111-2222-3333-4444-555555555555}";

  const Status result = deleteCert(client_, tenant, "admin",
                                   "https://entry.test", false, console_);

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(client_.requests.size(), 3u);
  const Request& removal = client_.requests[2];
  EXPECT_EQ(removal.method, "DELETE");
  EXPECT_EQ(removal.url, std::string(kServerURL) +
                             "/api/branding/v1/certificates?tenant_id="
                             "%7B11111111-2222-3333-4444-555555555555%7D");
  EXPECT_EQ(removal.headers, kAuthorizedHeaders);
  EXPECT_EQ(removal.body, "");
  EXPECT_EQ(out_.str(), std::string(kPrompt) +
                            "Certificate deleted for tenant: " + tenant + "\n");
  ExpectNoSecretsShown();
}

TEST_F(BrandingTest, DeleteCanSkipDiscovery) {
  AnswerToken();
  client_.Answer(200);

  // Taken as it is: neither parsed nor checked for a scheme.
  const Status result =
      deleteCert(client_, kTenant, "", "https://entry.test/x", true, console_);

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(client_.requests.size(), 2u);
  EXPECT_EQ(client_.requests[0].url, "https://entry.test/x/api/idp/v1/token");
  EXPECT_EQ(client_.requests[1].url,
            "https://entry.test/x/api/branding/v1/certificates?tenant_id=" +
                std::string(kTenant));
}

TEST_F(BrandingTest, DeleteRefusalIsWrappedWithTheRecord) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(404, R"({"domain":"d","code":"c","message":"m"} trailing)");

  const Status result = deleteCert(client_, kTenant, "admin",
                                   "https://entry.test", false, console_);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to delete certificate: failed to make request: "
            "[{Domain:d Code:c Message:m}]");
}

TEST_F(BrandingTest, FaviconUploadsBase64AndReportsTheStatusOnStderr) {
  AnswerDiscovery();
  AnswerToken();
  client_.Answer(204);
  const std::string icon =
      dir_.Write("icon.png", std::string("\x00\x01\x02\xff", 4));

  const Status result =
      uploadFavicon(client_, icon, "", "https://entry.test", "admin", console_);

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(client_.requests.size(), 3u);
  const Request& upload = client_.requests[2];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.url, std::string(kServerURL) + "/api/branding/v1/favicon");
  EXPECT_EQ(upload.headers, kAuthorizedHeaders);
  EXPECT_EQ(upload.body, R"({"image":"AAEC/w==","hostname":""})");
  EXPECT_EQ(out_.str(), kPrompt);
  EXPECT_EQ(err_.str(), "204\n");
  ExpectNoSecretsShown();
}

TEST_F(BrandingTest, FaviconFileIsReadOnlyAfterSignIn) {
  AnswerDiscovery();
  AnswerToken();

  const Status result = uploadFavicon(client_, "", "portal.test",
                                      "https://entry.test", "admin", console_);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to get favicon data: the provided file name does not "
            "exist: ");
  EXPECT_EQ(client_.requests.size(), 2u);
  EXPECT_EQ(out_.str(), kPrompt);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(BrandingTest, FaviconWithoutEntryURLFailsInDiscovery) {
  const Status result =
      uploadFavicon(client_, "icon.png", "portal.test", "", "admin", console_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "hosturl flag is required");
  EXPECT_TRUE(client_.requests.empty());
}

TEST_F(BrandingTest, SignInFailureStopsEveryOperation) {
  // The password prompt fails as it does when standard input is a pipe.
  terminal_.FailModeChangeWith("inappropriate ioctl for device");
  AnswerDiscovery();
  const Status result = SetCert(Params());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "inappropriate ioctl for device");
  EXPECT_EQ(out_.str(), kPrompt);
  EXPECT_EQ(client_.requests.size(), 1u);
}

}  // namespace
}  // namespace ossimar
