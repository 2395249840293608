// Verification against the local service over real HTTPS, with no delay
// between attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "branding/operations.h"
#include "client/client.h"
#include "client/time_limits.h"
#include "support/fakes.h"
#include "support/https_server.h"
#include "support/local_service.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertificateFiles;
using testing::HttpsServer;
using testing::LocalService;
using testing::ScriptedTerminal;

constexpr char kUser[] = "admin@partner.localhost";
constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";
constexpr char kCname[] = "portal.partner.test";
constexpr char kNotYet[] = "branding settings have not been updated yet\n";

class LiveVerificationTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--any-password"};
    all.insert(all.end(), args.begin(), args.end());
    service_ =
        std::make_unique<LocalService>(OSSIMAR_PYTHON, OSSIMAR_SOURCE_DIR, all);
    ClientOptions options;
    options.extra_ca_file = service_->ca_file();
    client_ = std::make_unique<Client>(options);
  }

  std::string ServerURL() const {
    return "https://mc-dc1.localhost:" + std::to_string(service_->port());
  }
  std::string BrandedHost() const {
    return "branded-dc1.localhost:" + std::to_string(service_->port());
  }

  // Signs in and sets a certificate for kCname as the set handler would.
  Status Set(const std::string& cert_file, const std::string& key_file,
             bool use_letsencrypt, bool verify, std::ostream& out) {
    ScriptedTerminal terminal("typed password\r");
    const setCertParams params{.user = kUser,
                               .host_url = service_->entry_url(),
                               .cname = kCname,
                               .tenant_id = kTenant,
                               .cert_file = cert_file,
                               .key_file = key_file,
                               .use_letsencrypt = use_letsencrypt};
    return setCert(*client_, params, verify, 10, 0,
                   Console{out, err_, terminal});
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // The probes that reached the branded endpoint, as the service saw them.
  std::vector<nlohmann::json> Probes() {
    std::vector<nlohmann::json> probes;
    for (const nlohmann::json& request : service_->Control("GET", "requests")) {
      if (request["endpoint"] == "branded") probes.push_back(request);
    }
    return probes;
  }

  std::unique_ptr<LocalService> service_;
  std::unique_ptr<Client> client_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(LiveVerificationTest,
       SetSucceedsOnceTheBrandedEndpointServesTheCertificate) {
  Start({"--pending-probes", "2"});
  const auto [cert, key] = service_->Issue(kCname);
  ScriptedTerminal terminal("typed password\r");
  const setCertParams params{.user = kUser,
                             .host_url = service_->entry_url(),
                             .cname = kCname,
                             .tenant_id = kTenant,
                             .cert_file = cert,
                             .key_file = key};

  const Status result = setCert(*client_, params, /*verify_success=*/true, 10,
                                0, Console{out_, err_, terminal});

  ASSERT_TRUE(result) << result.error().message() << "\n" << out_.str();
  EXPECT_EQ(out_.str(),
            std::string("Please enter your password: \n"
                        "waiting for branding settings to update\n") +
                kNotYet + kNotYet +
                "\nNew branding settings have been successfully updated for "
                "the provided certificate.\n"
                "Please create a CNAME record for your domain that will point "
                "to \"" +
                BrandedHost() +
                "\".\n"
                "Certificate successfully set for tenant: " +
                kTenant + "\n");
  const std::vector<nlohmann::json> probes = Probes();
  ASSERT_EQ(probes.size(), 3u);
  for (const nlohmann::json& probe : probes) {
    EXPECT_EQ(probe["method"], "GET");
    EXPECT_EQ(probe["sni"], kCname);
    EXPECT_EQ(probe["host"], kCname);
  }
}

// The service keeps presenting a renewed domain's previous certificate,
// which is valid and answers 200, for its pending probes.
TEST_F(LiveVerificationTest, RenewalSucceedsOnceTheUploadedCertificateIsServed) {
  enum class Upload { kLeaf, kChain, kNotACertificate, kLetsEncrypt };
  struct Case {
    std::string name;
    Upload upload;
    int pending_probes;
    bool insecure;
    int not_yet;
    std::string error;  // empty: success after the not-yet attempts
  };
  const std::string out_of_retries =
      "ran out of retries checking for updated branding settings";
  const Case cases[] = {
      {"old certificate twice, then the uploaded one", Upload::kLeaf, 2,
       false, 2, ""},
      {"the old certificate eleven times", Upload::kLeaf, 11, false, 11,
       out_of_retries},
      {"a full chain, compared by its leaf", Upload::kChain, 2, false, 2, ""},
      {"insecure mode still compares", Upload::kLeaf, 2, true, 2, ""},
      // Nothing to compare: the old certificate's 200 counts, as before.
      {"a file that is not a certificate", Upload::kNotACertificate, 0, false,
       0, ""},
      {"Let's Encrypt", Upload::kLetsEncrypt, 2, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({"--pending-probes", std::to_string(c.pending_probes)});
    const auto [old_cert, old_key] = service_->Issue(kCname);
    std::ostringstream first_out;
    ASSERT_TRUE(Set(old_cert, old_key, false, /*verify=*/false, first_out))
        << first_out.str();

    testing::TempDir dir;
    const auto [new_cert, new_key] = service_->Issue(kCname);
    std::string cert_file = new_cert;
    if (c.upload == Upload::kChain) {
      cert_file = dir.Write("chain.pem", ReadFile(new_cert) +
                                             ReadFile(service_->ca_file()));
    } else if (c.upload == Upload::kNotACertificate) {
      cert_file = dir.Write("not-a-certificate.pem", "not a certificate\n");
      // A service that takes it anyway, and keeps the old one in place.
      service_->Control("POST", "script",
                        {{"endpoint", "certificates"}, {"status", 204}});
    }
    if (c.insecure) client_->SetInsecureSkipVerify(true);
    std::ostringstream out;

    const Status result = Set(cert_file, new_key,
                              c.upload == Upload::kLetsEncrypt,
                              /*verify=*/true, out);

    std::string expected = "Please enter your password: \n"
                           "waiting for branding settings to update\n";
    for (int i = 0; i < c.not_yet; ++i) expected += kNotYet;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message() << "\n" << out.str();
      expected += "\nNew branding settings have been successfully updated for "
                  "the provided certificate.\n"
                  "Please create a CNAME record for your domain that will "
                  "point to \"" +
                  BrandedHost() + "\".\n" +
                  "Certificate successfully set for tenant: " + kTenant + "\n";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(out.str(), expected);
    const std::vector<nlohmann::json> probes = Probes();
    ASSERT_EQ(probes.size(),
              static_cast<std::size_t>(c.not_yet + (c.error.empty() ? 1 : 0)));
    for (const nlohmann::json& probe : probes) {
      EXPECT_EQ(probe["sni"], kCname);
      EXPECT_EQ(probe["host"], kCname);
    }
  }
}

TEST_F(LiveVerificationTest, CertificateErrorsOnEveryAttemptAreReported) {
  Start({});
  // No certificate was set for the name: the endpoint presents the
  // service's own certificate, which is not valid for it.
  const Status result = verifyBrandingUpdated(
      *client_, ServerURL(), "unknown.partner.test", 2, 0, out_);

  ASSERT_FALSE(result);
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().message(), "ran out of retries with error: " +
                                          result.error().cause()->message());
  EXPECT_NE(result.error().cause()->message(), "");
  EXPECT_EQ(out_.str(),
            std::string("waiting for branding settings to update\n") + kNotYet +
                kNotYet + kNotYet);
  EXPECT_TRUE(Probes().empty());
}

TEST_F(LiveVerificationTest,
       InsecureModeCountsAnAnswerDespiteAnOldCertificate) {
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  for (const Case& c :
       {Case{200, ""},
        Case{503,
             "ran out of retries checking for updated branding settings"}}) {
    SCOPED_TRACE(c.status);
    Start({});
    service_->Control(
        "POST", "script",
        {{"endpoint", "branded"}, {"status", c.status}, {"times", -1}});
    client_->SetInsecureSkipVerify(true);
    std::ostringstream out;

    const Status result =
        verifyBrandingUpdated(*client_, ServerURL(), kCname, 1, 0, out);

    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    for (const nlohmann::json& probe : Probes()) {
      EXPECT_EQ(probe["sni"], kCname);
      EXPECT_EQ(probe["host"], kCname);
    }
    EXPECT_EQ(Probes().size(), c.error.empty() ? 1u : 2u);
  }
}

// Every attempt makes a new connection with a full handshake and judges the
// certificate presented then: a resumed session or a kept connection would
// carry an earlier attempt's verdict over.
TEST(ChangingCertificateTest, EachAttemptJudgesTheCertificateServedThen) {
  testing::TestPki pki;
  testing::TestPki stranger;  // a CA the client does not trust
  const CertificateFiles right = pki.Issue({kCname});
  const CertificateFiles wrong_name = pki.Issue({"other.partner.test"});
  const CertificateFiles untrusted = stranger.Issue({kCname});
  struct Attempt {
    const CertificateFiles* certificate;
    int status;
  };
  struct Case {
    std::string name;
    std::vector<Attempt> attempts;
    std::string error;  // empty: success; "cause": the last attempt's error
  };
  std::vector<Attempt> right_404s_then_untrusted(10, Attempt{&right, 404});
  right_404s_then_untrusted.push_back({&untrusted, 200});
  std::vector<Attempt> wrong_name_then_503(10, Attempt{&wrong_name, 200});
  wrong_name_then_503.push_back({&right, 503});
  const Case cases[] = {
      {"wrong name, then the right one with 200",
       {{&wrong_name, 200}, {&right, 200}},
       ""},
      {"the right one with 404s, then an untrusted one with 200",
       right_404s_then_untrusted, "cause"},
      {"wrong name ten times, then the right one with 503",
       wrong_name_then_503,
       "ran out of retries checking for updated branding settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpsServerOptions options;
    options.certificate = right;
    for (const Attempt& attempt : c.attempts) {
      options.by_attempt.push_back(*attempt.certificate);
    }
    const std::vector<Attempt> attempts = c.attempts;
    HttpsServer server(options, [&attempts](const testing::ReceivedRequest& r) {
      return testing::Reply(attempts.at(r.attempt - 1).status);
    });
    std::ostringstream out;
    Status result;
    {
      ClientOptions client_options;
      client_options.extra_ca_file = pki.ca_file();
      Client client(client_options);
      result = verifyBrandingUpdated(client, server.Url("mc-dc1.localhost"),
                                     kCname, 10, 0, out);
    }

    std::string expected_out = "waiting for branding settings to update\n";
    const std::size_t not_yet = c.attempts.size() - (c.error.empty() ? 1 : 0);
    for (std::size_t i = 0; i < not_yet; ++i) expected_out += kNotYet;
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(out.str().starts_with(expected_out + "\nNew branding"))
          << out.str();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(out.str(), expected_out);
      if (c.error == "cause") {
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_NE(result.error().cause()->message(), "");
        EXPECT_EQ(result.error().message(),
                  "ran out of retries with error: " +
                      result.error().cause()->message());
      } else {
        EXPECT_EQ(result.error().message(), c.error);
      }
    }

    // One connection attempt per verification attempt; the requests came
    // on the attempts whose certificate the client accepted, each on a
    // connection of its own, none on a resumed session.
    EXPECT_EQ(server.attempts(), static_cast<int>(c.attempts.size()));
    std::vector<int> accepted;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      if (c.attempts[i].certificate == &right) {
        accepted.push_back(static_cast<int>(i) + 1);
      }
    }
    std::vector<int> seen_attempts;
    std::set<int> connections;
    for (const testing::ReceivedRequest& request : server.requests()) {
      seen_attempts.push_back(request.attempt);
      connections.insert(request.connection);
      EXPECT_FALSE(request.session_reused) << "attempt " << request.attempt;
      EXPECT_EQ(request.server_name, kCname);
      EXPECT_EQ(request.Header("Host"), kCname);
    }
    EXPECT_EQ(seen_attempts, accepted);
    EXPECT_EQ(connections.size(), accepted.size());
  }
}

// An endpoint that completes the handshake and never answers: the attempt
// ends at its time limit and counts as not updated yet, like a broken
// connection, and the next attempt is made.
TEST_F(LiveVerificationTest, AnAttemptPastItsTimeLimitIsRetried) {
  struct Case {
    int stalled_attempts;  // -1: all
    std::string error_start;  // empty: success
  };
  for (const Case& c : {Case{1, ""}, Case{-1, "ran out of retries with error: "
                                              "Operation timed out after "}}) {
    SCOPED_TRACE(c.stalled_attempts);
    Start({});
    service_->Control("POST", "certificate",
                      {{"server_name", kCname},
                       {"tenant_id", kTenant},
                       {"expires_in_days", 30}});
    service_->Control("POST", "script",
                      {{"endpoint", "branded"},
                       {"stall", true},
                       {"times", c.stalled_attempts}});
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();

    const Status result = verifyBrandingUpdated(
        *client_, ServerURL(), kCname, 1, 0, out, "",
        Waiting{.probe_limits = ProbeLimits(std::chrono::seconds(1))});

    // Only that it did not hang: the service holds a stall for 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(20));
    const std::string waited =
        std::string("waiting for branding settings to update\n") + kNotYet;
    if (c.error_start.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_TRUE(out.str().starts_with(
          waited + "\nNew branding settings have been successfully updated"))
          << out.str();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error_start))
          << result.error().message();
      EXPECT_EQ(out.str(), waited + kNotYet);
    }
    EXPECT_EQ(Probes().size(), 2u);
  }
}

}  // namespace
}  // namespace ossimar
