#include "branding/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_system.h"
#include "support/fakes.h"
#include "support/sample_certificates.h"
#include "support/temp_dir.h"
#include "util/file_system.h"
#include "x509/first_certificate.h"

namespace ossimar {
namespace {

using testing::FakeEnvironment;
using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;
using testing::TempDir;
using testing::kNewLeafPem;
using testing::kOldLeafPem;
using testing::kSampleCaPem;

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
      {"b\xc3\xbc"
       "cher.test.",
       false},
      {"b\xc3\xbc"
       "_cher.test",
       false},
      {long_label + "_", false},
  };
  // A name beyond ASCII is refused with the form to give instead, when it
  // has one that is a host name.
  const std::string idn_hint = ": use its A-label xn--bcher-kva.test";
  for (const auto& [cname, valid] : cases) {
    SCOPED_TRACE(cname.size() > 64 ? cname.substr(0, 64) + "..." : cname);
    ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    setCertParams params = Params();
    params.cname = cname;
    params.tenant_id.clear();  // stops right after the cname check

    const Status result = setCert(client, params, false, 10, 0, console_);

    ASSERT_FALSE(result);
    const bool hinted = cname.starts_with("b\xc3\xbc" "cher.");
    EXPECT_EQ(result.error().message(),
              valid ? "tenantID is required"
                    : "provided cname is not a valid hostname" +
                          (hinted ? idn_hint : ""));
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

// A renewal replaces a certificate that is still valid for the domain, so
// an answer 200 proves nothing unless the uploaded certificate is the one
// presented.
TEST_F(BrandingTest, VerificationWaitsForTheUploadedCertificate) {
  const std::string old_leaf = *FirstCertificateDER(kOldLeafPem);
  const std::string new_leaf = *FirstCertificateDER(kNewLeafPem);
  struct Probe {
    int status;
    std::string leaf;
  };
  struct Case {
    std::string name;
    std::string certificate_file;  // empty: Let's Encrypt
    std::vector<Probe> probes;
    std::string error;  // empty: success on the last probe
    bool compares;      // whether the probes ask for the presented leaf
  };
  const std::vector<Probe> eleven_old(11, Probe{200, old_leaf});
  const std::vector<Case> cases = {
      {"old certificate twice, then the uploaded one",
       kNewLeafPem,
       {{200, old_leaf}, {200, old_leaf}, {200, new_leaf}},
       "",
       true},
      {"the old certificate on every attempt", kNewLeafPem, eleven_old,
       "ran out of retries checking for updated branding settings", true},
      {"the uploaded one, but not yet answering",
       kNewLeafPem,
       {{503, new_leaf}, {200, new_leaf}},
       "",
       true},
      {"no certificate seen", kNewLeafPem, {{200, ""}, {200, new_leaf}}, "",
       true},
      {"a full chain, compared by its leaf",
       std::string(kNewLeafPem) + kSampleCaPem,
       {{200, old_leaf}, {200, new_leaf}},
       "",
       true},
      {"a file that is not a certificate", "not a certificate\n",
       {{200, old_leaf}}, "", false},
      {"Let's Encrypt", "", {{200, old_leaf}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    client.Answer(200, std::string(R"({"id_token":")") + kToken + R"("})");
    client.Answer(204);
    for (const Probe& probe : c.probes) {
      client.Answer(probe.status, "", probe.leaf);
    }
    ScriptedTerminal terminal(std::string(kPassword) + "\r");
    std::ostringstream out, err;
    setCertParams params = Params();
    params.use_letsencrypt = c.certificate_file.empty();
    if (!params.use_letsencrypt) {
      params.cert_file = dir_.Write("upload.pem", c.certificate_file);
    }

    const Status result =
        setCert(client, params, true, 10, 0, Console{out, err, terminal});

    std::string expected_out =
        std::string(kPrompt) + "waiting for branding settings to update\n";
    const std::size_t not_yet = c.probes.size() - (c.error.empty() ? 1 : 0);
    for (std::size_t i = 0; i < not_yet; ++i) {
      expected_out += "branding settings have not been updated yet\n";
    }
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      expected_out +=
          "\nNew branding settings have been successfully updated for the "
          "provided certificate.\n"
          "Please create a CNAME record for your domain that will point to "
          "\"branded-dc1.test\".\n"
          "Certificate successfully set for tenant: " +
          std::string(kTenant) + "\n";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(out.str(), expected_out);
    ASSERT_EQ(client.requests.size(), 3 + c.probes.size());
    for (std::size_t i = 3; i < client.requests.size(); ++i) {
      EXPECT_EQ(client.requests[i].capture_presented_leaf, c.compares);
      EXPECT_TRUE(client.requests[i].fresh_connection);
    }
    // The request that carried the certificate did not ask for one.
    EXPECT_FALSE(client.requests[2].capture_presented_leaf);
  }
}

// Some TLS libraries list what the server presented from the root down:
// the uploaded leaf counts wherever it stands, an old one nowhere.
TEST_F(BrandingTest, VerificationFindsTheUploadedLeafInAnyListingOrder) {
  const std::string ca = *FirstCertificateDER(kSampleCaPem);
  const std::string old_leaf = *FirstCertificateDER(kOldLeafPem);
  const std::string new_leaf = *FirstCertificateDER(kNewLeafPem);
  using Chain = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<Chain> probes;
    bool succeeds;  // on the last probe
  };
  const Case cases[] = {
      {"from the root down", {{ca, old_leaf}, {ca, new_leaf}}, true},
      {"from the leaf up", {{old_leaf, ca}, {new_leaf, ca}}, true},
      {"the uploaded leaf alone", {{new_leaf}}, true},
      {"the old leaf from the root down on every attempt",
       {{ca, old_leaf}, {ca, old_leaf}, {ca, old_leaf}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    client.Answer(200, std::string(R"({"id_token":")") + kToken + R"("})");
    client.Answer(204);
    for (const Chain& chain : c.probes) client.AnswerPresenting(200, chain);
    ScriptedTerminal terminal(std::string(kPassword) + "\r");
    std::ostringstream out, err;
    setCertParams params = Params();
    params.cert_file = dir_.Write(
        "fullchain.pem", std::string(kNewLeafPem) + kSampleCaPem);

    const Status result = setCert(client, params, true, /*retries=*/2, 0,
                                  Console{out, err, terminal});

    std::string expected_out =
        std::string(kPrompt) + "waiting for branding settings to update\n";
    for (std::size_t i = 0; i + 1 < c.probes.size(); ++i) {
      expected_out += "branding settings have not been updated yet\n";
    }
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().message();
      expected_out +=
          "\nNew branding settings have been successfully updated for the "
          "provided certificate.\n"
          "Please create a CNAME record for your domain that will point to "
          "\"branded-dc1.test\".\n"
          "Certificate successfully set for tenant: " +
          std::string(kTenant) + "\n";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "ran out of retries checking for updated branding settings");
      expected_out += "branding settings have not been updated yet\n";
    }
    EXPECT_EQ(out.str(), expected_out);
    EXPECT_EQ(client.requests.size(), 3 + c.probes.size());
  }
}

// Standard output stays byte for byte the same; standard error gets the
// countdown only when it is a terminal.
TEST_F(BrandingTest, CountdownIsShownOnlyOnATerminal) {
  std::string out_without;
  for (const bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal);
    ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    client.Answer(200, std::string(R"({"id_token":")") + kToken + R"("})");
    client.Answer(204);
    client.Answer(200);
    ScriptedTerminal terminal(std::string(kPassword) + "\r");
    std::ostringstream out, err;
    testing::FakeClock clock;
    Console console{out, err, terminal, clock};
    console.err_is_terminal = on_terminal;

    ASSERT_TRUE(setCert(client, Params(), true, 10, 1, console));

    EXPECT_EQ(err.str(), on_terminal ? "\rnext check in 1 s, attempt 1 of 11\r" +
                                           std::string(34, ' ') + "\r"
                                     : "");
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::seconds>{
                                std::chrono::seconds(1)});
    if (on_terminal) {
      EXPECT_EQ(out.str(), out_without);
    } else {
      out_without = out.str();
    }
  }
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

// Each operation, run against a fresh scripted client; answers are queued
// by the caller.
struct OperationRun {
  const char* name;
  Status (*run)(HTTPClient& client, const Console& console,
                const setCertParams& params, const std::string& icon);
  // What the operation prints after the prompt, on success.
  std::string out_after_prompt;
};

std::vector<OperationRun> Operations() {
  return {
      {"set",
       [](HTTPClient& client, const Console& console,
          const setCertParams& params, const std::string&) {
         return setCert(client, params, false, 10, 0, console);
       },
       "WARNING: You must update the CNAME on your domain to "
       "portal.partner.test for this certificate to take effect. Please run "
       "the tool in verification mode to verify successful, delayed "
       "application and then update your DNS settings.\n\nPlease note, this "
       "must be done even if you are updating a certificate and already had "
       "a custom URL enabled.\nCertificate successfully set for tenant: " +
           std::string(kTenant) + "\n"},
      {"delete",
       [](HTTPClient& client, const Console& console, const setCertParams&,
          const std::string&) {
         return deleteCert(client, kTenant, "admin", "https://entry.test",
                           false, console);
       },
       "Certificate deleted for tenant: " + std::string(kTenant) + "\n"},
      {"favicon",
       [](HTTPClient& client, const Console& console, const setCertParams&,
          const std::string& icon) {
         return uploadFavicon(client, icon, "portal.partner.test",
                              "https://entry.test", "admin", console);
       },
       ""},
  };
}

TEST_F(BrandingTest, PasswordFromTheEnvironmentTakesThePromptsPlace) {
  const std::string icon = dir_.Write("icon.png", "\x89PNG");
  for (const OperationRun& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    struct Outcome {
      std::vector<Request> requests;
      std::string out;
      std::string err;
    };
    // The same run once typed at the prompt, once from the environment.
    auto run = [&](FakeEnvironment* environment, ScriptedTerminal& terminal) {
      ScriptedHTTPClient client;
      client.Answer(200, std::string(R"({"server_url":")") + kServerURL +
                             R"("})");
      client.Answer(200, std::string(R"({"id_token":")") + kToken + R"("})");
      client.Answer(204);
      std::ostringstream out, err;
      const Console console{out, err, terminal, SystemClock(), environment};
      const Status result = operation.run(client, console, Params(), icon);
      EXPECT_TRUE(result) << result.error().message();
      return Outcome{client.requests, out.str(), err.str()};
    };
    ScriptedTerminal typing(std::string(kPassword) + "\r");
    const Outcome typed = run(nullptr, typing);
    FakeEnvironment environment(
        std::map<std::string, std::string>{{"OSSIMAR_PASSWORD", kPassword}});
    ScriptedTerminal unused;
    unused.FailModeChangeWith("not a terminal");
    const Outcome given = run(&environment, unused);

    EXPECT_EQ(typed.out, kPrompt + operation.out_after_prompt);
    EXPECT_EQ(given.out, operation.out_after_prompt);
    EXPECT_EQ(given.err, typed.err);
    ASSERT_EQ(given.requests.size(), typed.requests.size());
    for (std::size_t i = 0; i < typed.requests.size(); ++i) {
      EXPECT_EQ(given.requests[i].url, typed.requests[i].url);
      EXPECT_EQ(given.requests[i].body, typed.requests[i].body);
      EXPECT_EQ(given.requests[i].headers, typed.requests[i].headers);
    }
    EXPECT_EQ(unused.mode_changes, 0);
    EXPECT_FALSE(environment.Has("OSSIMAR_PASSWORD"));
    for (const std::string& stream : {given.out, given.err}) {
      EXPECT_EQ(stream.find(kPassword), std::string::npos);
    }
  }
}

TEST_F(BrandingTest, WrongPasswordVariablesStopBeforeSignIn) {
  const std::string icon = dir_.Write("icon.png", "\x89PNG");
  const std::string missing = (dir_.path() / "missing").string() + kPassword;
  // The system's own words for a missing file differ between platforms.
  const Result<std::string> unreadable = RealFileSystem().ReadFile(missing);
  ASSERT_FALSE(unreadable);
  const struct {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string message;
  } cases[] = {
      {"both set",
       {{"OSSIMAR_PASSWORD", kPassword}, {"OSSIMAR_PASSWORD_FILE", "pw.txt"}},
       "both OSSIMAR_PASSWORD and OSSIMAR_PASSWORD_FILE are set: set only "
       "one"},
      {"empty", {{"OSSIMAR_PASSWORD", ""}}, "empty password in OSSIMAR_PASSWORD"},
      {"unreadable file",
       {{"OSSIMAR_PASSWORD_FILE", missing}},
       "cannot read the password file named by OSSIMAR_PASSWORD_FILE: " +
           SystemReason(unreadable.error())},
  };
  for (const OperationRun& operation : Operations()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(operation.name) + ": " + c.name);
      ScriptedHTTPClient client;
      client.Answer(200, std::string(R"({"server_url":")") + kServerURL +
                             R"("})");
      ScriptedTerminal terminal(std::string(kPassword) + "\r");
      FakeEnvironment environment(c.variables);
      std::ostringstream out, err;
      const Console console{out, err, terminal, SystemClock(), &environment};

      const Status result = operation.run(client, console, Params(), icon);

      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      // Only discovery was sent: nothing that carries a password.
      ASSERT_EQ(client.requests.size(), 1u);
      EXPECT_EQ(client.requests[0].method, "GET");
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(terminal.mode_changes, 0);
      EXPECT_FALSE(environment.Has("OSSIMAR_PASSWORD"));
      EXPECT_FALSE(environment.Has("OSSIMAR_PASSWORD_FILE"));
    }
  }
}

TEST_F(BrandingTest, ChecksBeforeThePromptComeBeforeThePasswordVariables) {
  // Both variables set is an error, but only where the prompt would be.
  FakeEnvironment environment(std::map<std::string, std::string>{
      {"OSSIMAR_PASSWORD", kPassword}, {"OSSIMAR_PASSWORD_FILE", "pw.txt"}});
  const Console console{out_, err_, terminal_, SystemClock(), &environment};
  setCertParams params = Params();
  params.key_file += ".missing";
  AnswerDiscovery();

  const Status result = setCert(client_, params, false, 10, 0, console);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the provided file name does not exist: " + params.key_file);
  EXPECT_TRUE(environment.erased.empty());
  EXPECT_EQ(client_.requests.size(), 1u);
}

}  // namespace
}  // namespace ossimar
