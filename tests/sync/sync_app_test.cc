// The sync sub-command through App: its options, and the exit status that
// a dry run gives a monitoring check.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace ossimar {
namespace {

constexpr char kListing[] =
    "Usage of sync:\n"
    "  -dryRun\n"
    "    \tonly report what would change; exit 3 when something would\n"
    "  -f string\n"
    "    \tfleet file naming the tenants and their certificates\n"
    "  -insecure\n"
    "    \tallow insecure server connections when using SSL\n"
    "  -json\n"
    "    \tprint one JSON object per tenant (JSON Lines)\n"
    "  -parallel int\n"
    "    \thow many requests may be under way at once (default 16)\n"
    "  -probeTimeout int\n"
    "    \tseconds a probe of a branded endpoint may take (connecting at most "
    "10 of them) (default 30)\n"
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

}  // namespace
}  // namespace ossimar
