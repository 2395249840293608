#include "cli/app.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/help_text.h"
#include "cli/listings.h"
#include "support/fakes.h"
#include "support/scripted_resolver.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace ossimar {
namespace {

using testing::kDeleteListing;
using testing::kFaviconListing;
using testing::kSetListing;
using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;

constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";
constexpr char kCombination[] =
    "either the flags cert and key must be set or useLetsencrypt must be "
    "specified\n\n";

const std::string kAllListings =
    std::string(kSetListing) + kDeleteListing + kFaviconListing;
const std::string kHelp = std::string(kHelpText) + "\n";

class AppTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "ossimar");
    App app(client_, console_, resolvers_);
    return app.Start(args, 10, 0);
  }

  // The listing that `command -h` writes.
  std::string Listing(const std::string& command) {
    out_.str("");
    err_.str("");
    EXPECT_EQ(Run({command, "-h"}), 0);
    return err_.str();
  }

  ResolverFactory resolvers_;

  ScriptedHTTPClient client_;
  ScriptedTerminal terminal_{"secret\n"};
  std::ostringstream out_;
  std::ostringstream err_;
  Console console_{out_, err_, terminal_};
};

struct FrontEndCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Everything decided before a sub-command contacts anyone.
TEST_F(AppTest, SelectsSubCommandAndReportsParseOutcomes) {
  const FrontEndCase cases[] = {
      {{},
       2,
       "set/delete/favicon sub command is required\n" + kHelp,
       kAllListings},
      {{"Set"}, 2, kHelp, kAllListings},
      {{"SET", "-u", "x"}, 2, kHelp, kAllListings},
      {{"upload"}, 2, kHelp, kAllListings},
      {{""}, 2, kHelp, kAllListings},
      {{"-u"}, 2, kHelp, kAllListings},
      {{"--help"}, 0, kHelp, kAllListings},
      {{"-help"}, 0, kHelp, kAllListings},
      {{"--h"}, 0, kHelp, kAllListings},
      {{"-h", "set"}, 0, kHelp, kAllListings},
      {{"set", "-h"}, 0, "", kSetListing},
      {{"delete", "--help"}, 0, "", kDeleteListing},
      {{"favicon", "-h"}, 0, "", kFaviconListing},
      {{"favicon", "-help=false", "-u", "x"}, 0, "", kFaviconListing},
      {{"delete", "-x"},
       2,
       "",
       std::string("flag provided but not defined: -x\n") + kDeleteListing},
      {{"set", "-verifySuccess=no"},
       2,
       "",
       std::string(
           "invalid boolean value \"no\" for -verifySuccess: parse error\n") +
           kSetListing},
      {{"favicon", "-icon"},
       2,
       "",
       std::string("flag needs an argument: -icon\n") + kFaviconListing},
      {{"set"}, 1, kCombination, ""},
      {{"set", "-u", "x", "-cert", "c.pem"}, 1, kCombination, ""},
      {{"set", "-u", "x", "-key", "k.pem", "-cert="}, 1, kCombination, ""},
      {{"set", "-u", "x", "-useLetsencrypt=false", "-cert", "c.pem"},
       1,
       kCombination,
       ""},
      // Options after the first non-option are never read.
      {{"set", "-cert", "c.pem", "x", "-key", "k.pem"}, 1, kCombination, ""},
  };
  for (const FrontEndCase& c : cases) {
    std::string trace = "ossimar";
    for (const std::string& arg : c.args) trace += " [" + arg + "]";
    SCOPED_TRACE(trace);
    out_.str("");
    err_.str("");

    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_TRUE(client_.requests.empty());
    EXPECT_TRUE(client_.insecure_calls.empty());
  }
}

struct StrayWordCase {
  std::vector<std::string> args;
  // The first line on the error stream; the sub-command's listing follows.
  std::string message;
  int status = 2;
  std::string out = "";
};

// check, status and sync read every argument: a word that is not an
// option is refused before anything runs, instead of silently dropping
// every option after it (a "-dryRun" among them).
TEST_F(AppTest, CheckStatusAndSyncRefuseAWordThatIsNotAnOption) {
  const std::string generic =
      " (options start with \"-\"; a switch is turned off as -name=false)";
  const StrayWordCase cases[] = {
      {{"sync", "-f", "fleet.toml", "-verifySuccess", "false", "-dryRun"},
       "not an option: \"false\" (a switch takes no separate value: write "
       "-verifySuccess=false)"},
      {{"sync", "-f", "fleet.toml", "--dryRun", "true", "-json"},
       "not an option: \"true\" (a switch takes no separate value: write "
       "--dryRun=true)"},
      {{"sync", "-f", "fleet.toml", "-plan", "-revocation", "0"},
       "not an option: \"0\" (a switch takes no separate value: write "
       "-revocation=0)"},
      {{"sync", "-f", "fleet.toml", "-revocation=false", "false", "-dryRun"},
       "not an option: \"false\"" + generic},
      {{"sync", "-f", "fleet.toml", "-parallel", "4", "-", "-dryRun"},
       "not an option: \"-\"" + generic},
      {{"sync", "fleet.toml", "-dryRun"},
       "not an option: \"fleet.toml\"" + generic},
      {{"status", "-f", "fleet.toml", "extra", "-json"},
       "not an option: \"extra\"" + generic},
      {{"status", "-u", "admin@partner.example", "portal.example.com"},
       "not an option: \"portal.example.com\"" + generic},
      {{"status", "-f", "fleet.toml", "-only", "a.example", "b.example"},
       "not an option: \"b.example\"" + generic},
      {{"status", "-f", "fleet.toml", "x\x1b]2;t\a", "-json"},
       "not an option: \"x\\x1b]2;t\\a\"" + generic},
      {{"status", "-f", "fleet.toml", "--", "-json"},
       "not an option: \"-json\" (nothing after \"--\" is read as an "
       "option)"},
      {{"status", "-nagios", "-f", "fleet.toml", "-insecure", "true"},
       "not an option: \"true\" (a switch takes no separate value: write "
       "-insecure=true)",
       3,
       "OSSIMAR UNKNOWN - invalid options, see the usage above\n"},
      {{"check", "-cname", "portal.example.com", "-cert", "fullchain.pem",
        "privkey.pem"},
       "not an option: \"privkey.pem\"" + generic},
      {{"check", "-json", "false", "-cname", "portal.example.com"},
       "not an option: \"false\" (a switch takes no separate value: write "
       "-json=false)"},
  };
  // A fleet that a run would act on, had it read no further.
  testing::TempDir dir;
  const std::string fleet =
      dir.Write("fleet.toml",
                "user = \"admin@partner.test\"\n"
                "[[tenant]]\n"
                "id = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"portal.fleet.test\"\n"
                "letsencrypt = true\n");
  // The fleet's place in an argument, and in a message, where a word named
  // is quoted (its backslashes escaped, on Windows).
  const auto at_fleet = [&](std::string text) {
    const auto replace_all = [](std::string& in, const std::string& from,
                                const std::string& to) {
      for (std::size_t at = in.find(from); at != std::string::npos;
           at = in.find(from, at + to.size())) {
        in.replace(at, from.size(), to);
      }
    };
    const std::string mark = "\x01";
    replace_all(text, "\"fleet.toml\"", mark);
    replace_all(text, "fleet.toml", fleet);
    replace_all(text, mark, Quote(fleet));
    return text;
  };
  for (const StrayWordCase& c : cases) {
    std::string trace = "ossimar";
    for (const std::string& arg : c.args) trace += " [" + arg + "]";
    SCOPED_TRACE(trace);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(at_fleet(arg));
    const std::string listing = Listing(c.args[0]);
    out_.str("");
    err_.str("");

    EXPECT_EQ(Run(args), c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), at_fleet(c.message) + "\n" + listing);
    EXPECT_TRUE(client_.requests.empty());
    EXPECT_TRUE(client_.insecure_calls.empty());
  }
}

// set and delete (and favicon) keep their rule: options end at the first word
// that is not one, and what follows is not read.
TEST_F(AppTest, SetAndDeleteStillStopAtTheFirstWordThatIsNotAnOption) {
  const FrontEndCase cases[] = {
      {{"set", "-verifySuccess", "false", "-useLetsencrypt"},
       1,
       kCombination,
       ""},
      {{"delete", "-u", "x", "extra", "-tenantID", kTenant},
       1,
       "tenantID is required\n\n",
       ""},
  };
  for (const FrontEndCase& c : cases) {
    std::string trace = "ossimar";
    for (const std::string& arg : c.args) trace += " [" + arg + "]";
    SCOPED_TRACE(trace);
    out_.str("");
    err_.str("");

    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_TRUE(client_.requests.empty());
  }
}

struct HostURLCase {
  std::string name;
  std::vector<std::string> args;
  // The fleet file's hostURL line, if any.
  std::string fleet_host_url;
  // The discovery request the run sends first.
  std::string url;
};

// The entry URL comes from -hostURL when given, else from the fleet file,
// else from the built-in default, for status -f and sync alike. Discovery
// answers 404, so each run ends after the request that shows it.
TEST_F(AppTest, HostURLOptionWinsOverTheFleetFileWhichWinsOverTheDefault) {
  testing::TempDir dir;
  resolvers_ = [](const std::string&) -> Result<std::unique_ptr<Resolver>> {
    return std::unique_ptr<Resolver>(
        std::make_unique<testing::ScriptedResolver>());
  };
  const std::string discovery = "/api/1/accounts/?login=admin%40partner.test";
  const std::string given = "https://given-entry.localhost:8443/";
  const std::string in_file = "https://fleet-entry.localhost/";
  std::vector<HostURLCase> cases;
  for (const std::string command : {"status", "sync"}) {
    cases.push_back({command + ": only the default",
                     {command},
                     "",
                     OSSIMAR_DEFAULT_HOST_URL + discovery});
    cases.push_back({command + ": the fleet file's",
                     {command},
                     in_file,
                     "https://fleet-entry.localhost" + discovery});
    cases.push_back({command + ": the option over the default",
                     {command, "-hostURL", given},
                     "",
                     "https://given-entry.localhost:8443" + discovery});
    cases.push_back({command + ": the option over the fleet file's",
                     {command, "-hostURL=" + given},
                     in_file,
                     "https://given-entry.localhost:8443" + discovery});
    // Given, the default is what the user asked for, whatever the file says.
    cases.push_back({command + ": the default given over the fleet file's",
                     {command, "--hostURL", OSSIMAR_DEFAULT_HOST_URL},
                     in_file,
                     OSSIMAR_DEFAULT_HOST_URL + discovery});
  }
  for (const HostURLCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "user = \"admin@partner.test\"\n";
    if (!c.fleet_host_url.empty()) {
      text += "hostURL = \"" + c.fleet_host_url + "\"\n";
    }
    text +=
        "[[tenant]]\n"
        "id = \"11111111-2222-3333-4444-555555555555\"\n"
        "cname = \"portal.fleet.test\"\n"
        "letsencrypt = true\n";
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-f", dir.Write("fleet.toml", text)});
    client_ = ScriptedHTTPClient();
    client_.Answer(404);
    out_.str("");
    err_.str("");

    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(out_.str(), "get hostURL status was: 404\n\n");
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(client_.requests.size(), 1u);
    EXPECT_EQ(client_.requests[0].method, "GET");
    EXPECT_EQ(client_.requests[0].url, c.url);
  }
}

// Only the exact words, in place of a sub-command, ask for the version;
// every other spelling keeps its usual outcome.
TEST_F(AppTest, VersionLineForExactWordsOnly) {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(curl->ssl_version, nullptr);
  const std::string version_line = std::string("ossimar ") + OSSIMAR_VERSION +
                                   " (libcurl " + curl->version + ", " +
                                   curl->ssl_version + ")\n";
  const FrontEndCase cases[] = {
      {{"--version"}, 0, version_line, ""},
      {{"-version"}, 0, version_line, ""},
      {{"--version", "set", "-x"}, 0, version_line, ""},
      {{"---version"}, 2, kHelp, kAllListings},
      {{"-Version"}, 2, kHelp, kAllListings},
      {{"--version=true"}, 2, kHelp, kAllListings},
      {{"version"}, 2, kHelp, kAllListings},
      {{"-v"}, 2, kHelp, kAllListings},
      {{"set", "--version"},
       2,
       "",
       std::string("flag provided but not defined: -version\n") + kSetListing},
  };
  for (const FrontEndCase& c : cases) {
    std::string trace = "ossimar";
    for (const std::string& arg : c.args) trace += " [" + arg + "]";
    SCOPED_TRACE(trace);
    out_.str("");
    err_.str("");

    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_TRUE(client_.requests.empty());
    EXPECT_TRUE(client_.insecure_calls.empty());
  }
}

struct EntryURLCase {
  std::vector<std::string> args;
  // The first request the operation sends.
  std::string url;
  std::vector<bool> insecure_calls;
};

// Discovery answers 404, so each run ends right after its first request
// and shows which entry URL the handler passed on.
TEST_F(AppTest, TrimsOneSlashAndAppliesInsecure) {
  const std::string discovery = "/api/1/accounts/?login=x";
  const EntryURLCase cases[] = {
      {{"set", "-u", "x", "-useLetsencrypt"},
       OSSIMAR_DEFAULT_HOST_URL + discovery,
       {false}},
      {{"set", "-u", "x", "-useLetsencrypt", "-insecure", "-hostURL",
        "https://h.localhost/"},
       "https://h.localhost" + discovery,
       {true}},
      {{"set", "-u", "x", "-cert", "c.pem", "-key", "k.pem", "-hostURL",
        "https://h.localhost//"},
       "https://h.localhost/" + discovery,
       {false}},
      {{"delete", "-u", "x", "-tenantID", kTenant, "-insecure", "-hostURL",
        "https://h.localhost/"},
       "https://h.localhost" + discovery,
       {true}},
      {{"delete", "-u", "x", "-tenantID", kTenant, "-insecure=false",
        "-hostURL=https://h.localhost"},
       "https://h.localhost" + discovery,
       {false}},
      {{"favicon", "-u", "x", "--insecure", "-hostURL", "http://h.localhost/"},
       "http://h.localhost" + discovery,
       {true}},
      {{"favicon", "-u", "x", "-hostURL", "https://h.localhost:8443//"},
       "https://h.localhost:8443/" + discovery,
       {false}},
  };
  for (const EntryURLCase& c : cases) {
    std::string trace = "ossimar";
    for (const std::string& arg : c.args) trace += " [" + arg + "]";
    SCOPED_TRACE(trace);
    client_ = ScriptedHTTPClient();
    client_.Answer(404);
    out_.str("");
    err_.str("");

    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(out_.str(), "get hostURL status was: 404\n\n");
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(client_.requests.size(), 1u);
    EXPECT_EQ(client_.requests[0].method, "GET");
    EXPECT_EQ(client_.requests[0].url, c.url);
    EXPECT_EQ(client_.insecure_calls, c.insecure_calls);
  }
}

TEST_F(AppTest, SingleSlashEntryURLBecomesEmpty) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set", "-u", "x", "-useLetsencrypt",
                                 "-hostURL", "/"},
        {"delete", "-tenantID", kTenant, "-hostURL=/"},
        {"favicon", "-u", "x", "-hostURL", "/"}}) {
    SCOPED_TRACE(args[0]);
    client_ = ScriptedHTTPClient();
    out_.str("");

    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(out_.str(), "hosturl flag is required\n\n");
    EXPECT_TRUE(client_.requests.empty());
    EXPECT_EQ(client_.insecure_calls, std::vector<bool>{false});
  }
}

TEST_F(AppTest, SucceedingSubCommandExitsZero) {
  client_.Answer(200, R"({"id_token":"tok"})");
  client_.Answer(204);

  EXPECT_EQ(Run({"delete", "-skipRouterRequest", "-u", "x", "-tenantID",
                 kTenant, "-hostURL", "https://dc.localhost/"}),
            0);
  EXPECT_EQ(out_.str(),
            "Please enter your password: \n"
            "Certificate deleted for tenant: " +
                std::string(kTenant) + "\n");
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(client_.requests.size(), 2u);
  EXPECT_EQ(client_.requests[0].url, "https://dc.localhost/api/idp/v1/token");
  EXPECT_EQ(client_.requests[1].method, "DELETE");
  EXPECT_EQ(client_.requests[1].url,
            "https://dc.localhost/api/branding/v1/certificates?tenant_id=" +
                std::string(kTenant));
}

// Notes when each request is sent, by the run's clock.
class TimedClient : public ScriptedHTTPClient {
 public:
  explicit TimedClient(Clock& clock) : clock_(clock) {}
  Result<Response> Do(const Request& request) override {
    sent_at.push_back(clock_.Now());
    return ScriptedHTTPClient::Do(request);
  }
  std::vector<std::chrono::system_clock::time_point> sent_at;

 private:
  Clock& clock_;
};

// With the pace of a real run, each of the 11 attempts comes after a wait
// of its own minute, the first one too; nothing else waits.
TEST(AppPacingTest, EachVerificationAttemptFollowsAMinuteOfWaiting) {
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point start(seconds(1797334005));
  testing::FakeClock clock(start);
  TimedClient client(clock);
  client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
  client.Answer(200, R"({"id_token":"t"})");
  client.Answer(204);
  for (int i = 0; i < 11; ++i) client.Answer(503);
  ScriptedTerminal terminal("secret\n");
  std::ostringstream out, err;
  testing::TempDir dir;
  App app(client, Console{out, err, terminal, clock});

  const int status = app.Start(
      {"ossimar", "set", "-u", "admin", "-hostURL", "https://entry.test",
       "-tenantID", kTenant, "-cname", "portal.partner.test", "-cert",
       dir.Write("cert.pem", "cert"), "-key", dir.Write("key.pem", "key")},
      kVerifyRetries, kVerifyDelaySeconds);

  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.str().ends_with(
      "ran out of retries checking for updated branding settings\n\n"))
      << out.str();
  EXPECT_EQ(clock.sleeps, std::vector<seconds>(11, seconds(60)));
  ASSERT_EQ(client.sent_at.size(), 14u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(client.sent_at[i], start);
  for (std::size_t attempt = 0; attempt < 11; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(client.sent_at[3 + attempt],
              start + seconds(60) * static_cast<int>(attempt + 1));
  }
}

}  // namespace
}  // namespace ossimar
