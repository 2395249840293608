// The sync sub-command through App: its options, and the exit status that
// a dry run gives a monitoring check.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "support/fakes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

constexpr char kListing[] =
    "Usage of sync:\n"
    "  -auditLog string\n"
    "    \tappend one JSON line for each certificate request sent to this "
    "file (default the fleet file's audit_log)\n"
    "  -dryRun\n"
    "    \tonly report what would change; exit 3 when something would\n"
    "  -f string\n"
    "    \tfleet file naming the tenants and their certificates\n"
    "  -hostURL string\n"
    "    \turl that tells the data center of the user (default the fleet "
    "file's hostURL, else " OSSIMAR_DEFAULT_HOST_URL
    ")\n"
    "  -insecure\n"
    "    \tallow insecure server connections when using SSL\n"
    "  -json\n"
    "    \tprint one JSON object per tenant (JSON Lines)\n"
    "  -only string\n"
    "    \tact only on these tenants: comma-separated cnames or tenant IDs of "
    "the fleet file\n"
    "  -parallel int\n"
    "    \thow many requests may be under way at once (default 16)\n"
    "  -plan\n"
    "    \tshow what each changed tenant is served now and what it will be "
    "served\n"
    "  -probeTimeout int\n"
    "    \tseconds a probe of a branded endpoint may take (connecting at most "
    "10 of them) (default 30)\n"
    "  -prometheus string\n"
    "    \talso write what the run did as Prometheus metrics to this file "
    "(node_exporter's textfile format)\n"
    "  -rate value\n"
    "    \tsend at most N certificate requests per second, minute or hour: "
    "N/s, N/m or N/h\n"
    "  -revocation\n"
    "    \tlook the certificates up in their CAs' revocation lists (default "
    "true)\n"
    "  -verifySuccess\n"
    "    \twait until the branded endpoints serve the changes (default true)\n";

struct AppRun {
  int status;
  std::string out;
  std::string err;
  std::size_t requests;
};

AppRun RunApp(testing::ScriptedHTTPClient& client,
              const std::vector<std::string>& args) {
  testing::ScriptedTerminal terminal;
  testing::FakeClock clock;
  std::ostringstream out;
  std::ostringstream err;
  App app(client, Console{out, err, terminal, clock});
  const int status = app.Start(args, 10, 0);
  EXPECT_EQ(terminal.mode_changes, 0);
  return {status, out.str(), err.str(), client.requests.size()};
}

TEST(SyncAppTest, ParallelMustBeFromOneTo256) {
  struct Case {
    std::string value;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"0", "must be between 1 and 256"},
      {"257", "must be between 1 and 256"},
      {"-1", "must be between 1 and 256"},
      {"x", "parse error"},
      {"", "parse error"},
      {"16x", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing::ScriptedHTTPClient client;
    const AppRun run = RunApp(
        client, {"ossimar", "sync", "-parallel=" + c.value, "-f", "f.toml"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "invalid value \"" + c.value + "\" for flag -parallel: " +
                           c.why + "\n" + kListing);
    EXPECT_EQ(run.requests, 0u);
  }
}

TEST(SyncAppTest, HelpListsTheOptionsAndAFleetFileIsRequired) {
  testing::ScriptedHTTPClient client;
  AppRun run = RunApp(client, {"ossimar", "sync", "-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, kListing);

  run = RunApp(client, {"ossimar", "sync", "-dryRun"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "fleet file flag -f is required\n\n");
  EXPECT_EQ(run.requests, 0u);
}

TEST(SyncAppTest, DryRunWithChangesPendingExitsThree) {
  testing::TempDir dir;
  const std::string fleet = dir.Write(
      "fleet.toml",
      "user = \"admin@partner.test\"\n"
      "hostURL = \"https://entry.test/\"\n"
      "[[tenant]]\n"
      "id = \"11111111-2222-3333-4444-555555555555\"\n"
      "cname = \"portal.fleet.test\"\n"
      "letsencrypt = true\n");
  testing::ScriptedHTTPClient client;
  client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
  client.FailWith("Could not connect to server");

  const AppRun run = RunApp(
      client, {"ossimar", "sync", "-f", fleet, "-dryRun", "-parallel", "4"});

  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out,
            "portal.fleet.test (11111111-2222-3333-4444-555555555555): Let's "
            "Encrypt request pending\n"
            "1 tenant: 0 unchanged, 1 to change, 0 failed\n");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(client.requests.size(), 2u);
  EXPECT_EQ(client.requests[0].url,
            "https://entry.test/api/1/accounts/?login=admin%40partner.test");
  EXPECT_EQ(client.requests[1].url, "https://branded-dc1.test");
  EXPECT_EQ(client.requests[1].host, "portal.fleet.test");
}

// -only picks tenants of the fleet file: the others are not looked at nor
// reported; an entry that names none ends the run before any request.
TEST(SyncAppTest, OnlyActsOnTheNamedTenants) {
  testing::TempDir dir;
  const std::string fleet = dir.Write(
      "fleet.toml",
      "user = \"admin@partner.test\"\n"
      "hostURL = \"https://entry.test/\"\n"
      "[[tenant]]\n"
      "id = \"11111111-2222-3333-4444-555555555555\"\n"
      "cname = \"portal.fleet.test\"\n"
      "letsencrypt = true\n"
      "[[tenant]]\n"
      "id = \"22222222-2222-3333-4444-555555555555\"\n"
      "cname = \"shop.fleet.test\"\n"
      "letsencrypt = true\n");
  for (const std::string& only :
       {std::string("SHOP.fleet.test."),
        std::string("{22222222-2222-3333-4444-555555555555}")}) {
    SCOPED_TRACE(only);
    testing::ScriptedHTTPClient client;
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    client.FailWith("Could not connect to server");
    const AppRun run =
        RunApp(client, {"ossimar", "sync", "-f", fleet, "-dryRun", "-only", only});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out,
              "shop.fleet.test (22222222-2222-3333-4444-555555555555): Let's "
              "Encrypt request pending\n"
              "1 tenant: 0 unchanged, 1 to change, 0 failed\n");
    ASSERT_EQ(client.requests.size(), 2u);
    EXPECT_EQ(client.requests[1].host, "shop.fleet.test");
  }

  testing::ScriptedHTTPClient client;
  const AppRun run = RunApp(client, {"ossimar", "sync", "-f", fleet, "-only",
                                     "shop.fleet.test,www.fleet.test"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "-only: \"www.fleet.test\" names no tenant of the fleet file\n\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.requests, 0u);
}

// -insecure lets the service requests skip their certificate checks; what
// a branded endpoint serves is judged all the same: a Let's Encrypt tenant
// whose endpoint serves a certificate that no client trusts for its name
// is not done, in the plan nor in verification.
class SyncInsecureTest : public ::testing::Test {
 public:
  static constexpr std::time_t kNow = 1709632800;
  static constexpr char kCname[] = "portal.fleet.test";

  SyncInsecureTest() {
    root_ = testing::MakeCert({.common_name = "Insecure Test Root",
                               .dns_names = {},
                               .not_after = 3650 * testing::kTestDay,
                               .ca = true},
                              root_key_.get(), nullptr, nullptr, kNow);
    fleet_ = dir_.Write("fleet.toml",
                        "user = \"admin@partner.test\"\n"
                        "hostURL = \"https://entry.test\"\n"
                        "[[tenant]]\n"
                        "id = \"11111111-2222-3333-4444-555555555555\"\n"
                        "cname = \"portal.fleet.test\"\n"
                        "letsencrypt = true\n");
  }

  // A leaf for `name`, issued by the trusted root, or self-signed.
  std::string Leaf(const std::string& name, bool self_signed = false) {
    const testing::TestKey key = testing::MakeECKey();
    return testing::CertDER(
        testing::MakeCert({.common_name = name, .dns_names = {name}},
                          key.get(), self_signed ? nullptr : root_.get(),
                          self_signed ? key.get() : root_key_.get(), kNow)
            .get());
  }

  void Serve(const std::string& der) {
    client_.Respond(Response{200, "", der, {der}});
  }

  int Run(std::vector<std::string> args) {
    testing::ScopedTrust trust(
        dir_.Write("roots.pem", testing::CertPEM(root_.get())));
    testing::ScriptedTerminal terminal("fleet password\r");
    testing::FakeClock clock(std::chrono::system_clock::from_time_t(kNow));
    App app(client_, Console{out_, err_, terminal, clock});
    args.insert(args.begin(), {"ossimar", "sync", "-insecure", "-f", fleet_});
    return app.Start(args, 10, 0);
  }

  testing::TempDir dir_;
  testing::TestKey root_key_ = testing::MakeECKey();
  testing::TestCert root_;
  std::string fleet_;
  testing::ScriptedHTTPClient client_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(SyncInsecureTest, ThePlanJudgesTheServedCertificate) {
  struct Case {
    std::string name;
    std::function<std::string(SyncInsecureTest&)> served;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"self-signed for its name",
       [](SyncInsecureTest& t) { return t.Leaf(kCname, true); }, 3,
       "Let's Encrypt request pending"},
      {"from a trusted root for another name",
       [](SyncInsecureTest& t) { return t.Leaf("other.fleet.test"); }, 3,
       "Let's Encrypt request pending"},
      {"from a trusted root for its name",
       [](SyncInsecureTest& t) { return t.Leaf(kCname); }, 0, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = testing::ScriptedHTTPClient();
    out_.str("");
    client_.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    Serve(c.served(*this));

    EXPECT_EQ(Run({"-dryRun"}), c.status);
    EXPECT_EQ(out_.str(),
              "portal.fleet.test (11111111-2222-3333-4444-555555555555): " +
                  c.line + "\n1 tenant: " +
                  (c.status == 0 ? "1 unchanged, 0 to change"
                                 : "0 unchanged, 1 to change") +
                  ", 0 failed\n");
    // The transport skips its checks, as asked.
    EXPECT_EQ(client_.insecure_calls, std::vector<bool>{true});
  }
}

TEST_F(SyncInsecureTest, VerificationJudgesTheServedCertificate) {
  client_.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
  client_.FailWith("Could not connect to server");
  client_.Answer(200, R"({"id_token":"token-5e1f"})");
  client_.Answer(204);
  // Every check finds a certificate that no client trusts.
  for (int check = 0; check < 11; ++check) Serve(Leaf(kCname, true));

  EXPECT_EQ(Run({}), 1);
  EXPECT_NE(out_.str().find("check 11 of 11: 0 served, 1 pending\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find(
                "portal.fleet.test (11111111-2222-3333-4444-555555555555): "
                "Let's Encrypt certificate requested, not served after 11 "
                "checks: serves a certificate that is not trusted: "),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(client_.requests.size(), 4u + 11u);
}

// When nothing can be sent, because no password can be had or signing in
// is refused, the run still reports each tenant and the closing count
// before the reason, so that an unattended run's mail or log says what
// was left undone.
class SyncNothingSentTest : public ::testing::Test {
 public:
  static constexpr std::time_t kNow = 1709632800;

  SyncNothingSentTest() {
    root_ = testing::MakeCert({.common_name = "Unattended Test Root",
                               .dns_names = {},
                               .not_after = 3650 * testing::kTestDay,
                               .ca = true},
                              root_key_.get(), nullptr, nullptr, kNow);
    fleet_ = dir_.Write("fleet.toml",
                        "user = \"admin@partner.test\"\n"
                        "hostURL = \"https://entry.test\"\n"
                        "[[tenant]]\n"
                        "id = \"11111111-2222-3333-4444-555555555555\"\n"
                        "cname = \"portal.fleet.test\"\n"
                        "letsencrypt = true\n"
                        "[[tenant]]\n"
                        "id = \"22222222-2222-3333-4444-555555555555\"\n"
                        "cname = \"shop.fleet.test\"\n"
                        "letsencrypt = true\n");
  }

  // A leaf for portal.fleet.test from the trusted root: that tenant is
  // unchanged, shop.fleet.test cannot be reached and needs a request.
  void ScriptTheLook() {
    const testing::TestKey key = testing::MakeECKey();
    const std::string der = testing::CertDER(
        testing::MakeCert({.common_name = "portal.fleet.test",
                           .dns_names = {"portal.fleet.test"}},
                          key.get(), root_.get(), root_key_.get(), kNow)
            .get());
    client_.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    client_.Respond(Response{200, "", der, {der}});
    client_.FailWith("Could not connect to server");
  }

  testing::TempDir dir_;
  testing::TestKey root_key_ = testing::MakeECKey();
  testing::TestCert root_;
  std::string fleet_;
  testing::ScriptedHTTPClient client_;
};

TEST_F(SyncNothingSentTest, EachTenantAndTheCountAreReportedBeforeTheReason) {
  const std::string no_terminal =
      "cannot ask for the password: standard input is not a terminal; set "
      "OSSIMAR_PASSWORD_FILE or OSSIMAR_PASSWORD\n\n";
  const std::string prompt = "Please enter your password: \n";
  const std::string count = "2 tenants: 1 unchanged, 0 changed, 1 failed\n";
  const std::string text_lines =
      "portal.fleet.test (11111111-2222-3333-4444-555555555555): unchanged\n"
      "shop.fleet.test (22222222-2222-3333-4444-555555555555): request "
      "failed: nothing was sent: ";
  const std::string json_lines =
      R"({"tenant_id":"11111111-2222-3333-4444-555555555555","cname":"portal.fleet.test","action":"unchanged","result":"ok","attempts":0,"findings":[]})"
      "\n"
      R"({"tenant_id":"22222222-2222-3333-4444-555555555555","cname":"shop.fleet.test","action":"request","result":"failed","attempts":0,"findings":[{"severity":"error","code":"upload-failed","message":"nothing was sent: )";
  struct Case {
    std::string name;
    bool terminal;
    bool json;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no terminal", false, false,
       text_lines + "no password\n" + count + no_terminal, ""},
      {"no terminal, JSON Lines", false, true,
       json_lines + "no password\"}]}\n", count + no_terminal},
      {"sign-in refused", true, false,
       prompt + text_lines + "signing in failed\n" + count +
           "failed to login\n\n",
       ""},
      {"sign-in refused, JSON Lines", true, true,
       json_lines + "signing in failed\"}]}\n",
       prompt + count + "failed to login\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = testing::ScriptedHTTPClient();
    ScriptTheLook();
    // Without a body: what a refusal says is printed as the service sent it.
    if (c.terminal) client_.Answer(401);
    testing::ScriptedTerminal terminal("fleet password\r");
    if (!c.terminal)
      terminal.FailModeChangeWith("Inappropriate ioctl for device");
    testing::FakeClock clock(std::chrono::system_clock::from_time_t(kNow));
    std::ostringstream out;
    std::ostringstream err;
    App app(client_, Console{out, err, terminal, clock});
    testing::ScopedTrust trust(
        dir_.Write("roots.pem", testing::CertPEM(root_.get())));
    std::vector<std::string> args = {"ossimar", "sync", "-f", fleet_};
    if (c.json) args.push_back("-json");

    EXPECT_EQ(app.Start(args, 10, 0), 1);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // Discovery, two probes and, with a password, the refused sign-in.
    EXPECT_EQ(client_.requests.size(), c.terminal ? 4u : 3u);
    EXPECT_EQ(terminal.mode_changes, c.terminal ? 1 : 0);
  }
}

}  // namespace
}  // namespace ossimar
