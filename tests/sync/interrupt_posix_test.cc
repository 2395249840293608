// What Ctrl+C reports while sync sends its certificate requests: the
// tenants whose request has left, each once, whatever the answers and the
// attempts. The interrupt is raised by the transport at the moment a
// chosen request is handed to it; the line is read from standard error.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_log.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "sync/interrupt.h"
#include "sync/sync.h"

namespace ossimar {
namespace {

using testing::FakeClock;
using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;

volatile std::sig_atomic_t signals_seen = 0;
// How many of them took their course on a thread other than the test's.
volatile std::sig_atomic_t signals_off_thread = 0;
pthread_t test_thread;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
void CountSignal(int) {
  signals_seen = signals_seen + 1;
  if (pthread_equal(pthread_self(), test_thread) == 0) {
    signals_off_thread = signals_off_thread + 1;
  }
}

// Raises `signal` (SIGINT unless told) as the `raise_at`-th certificate
// request (from 1) is sent, and keeps the audit log as it was right after.
class InterruptingClient : public ScriptedHTTPClient {
 public:
  explicit InterruptingClient(int raise_at, int signal = SIGINT,
                              std::string log_path = "")
      : raise_at_(raise_at), signal_(signal), log_path_(std::move(log_path)) {}

  /// The audit log right after the signal's handler ran.
  std::string log_after_signal;

  std::vector<Result<Response>> DoMany(const std::vector<Request>& batch,
                                       int parallel) override {
    for (const Request& request : batch) {
      if (request.url.ends_with("/api/branding/v1/certificates") &&
          ++uploads_ == raise_at_) {
        std::raise(signal_);
        if (!log_path_.empty()) log_after_signal = Contents(log_path_);
      }
    }
    return ScriptedHTTPClient::DoMany(batch, parallel);
  }

 private:
  int raise_at_;
  int signal_;
  std::string log_path_;
  int uploads_ = 0;
};

// What the process does on SIGINT, SIGTERM or SIGHUP once sync's handler
// has run: here, count it instead of ending.
class CountedInterrupts : public ::testing::Test {
 protected:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  void SetUp() override {
    struct sigaction count {};
    count.sa_handler = &CountSignal;
    sigemptyset(&count.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ASSERT_EQ(sigaction(kSignals[i], &count, &before_[i]), 0);
    }
    signals_seen = 0;
    signals_off_thread = 0;
    test_thread = pthread_self();
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &before_[i], nullptr);
    }
  }

  struct sigaction before_[std::size(kSignals)] {};
};

TEST_F(CountedInterrupts, ReportsTenantsWhoseRequestLeftEachOnce) {
  struct Case {
    std::string name;
    int tenants;
    // The certificate requests' answers, in the order they are sent.
    std::vector<int> answers;
    int raise_at;
    std::string line;
  };
  const std::vector<Case> cases = {
      // One request in flight at a time: the third has left, its answer
      // (and the service's work) is still to come.
      {"during the third of three", 3, {204, 204, 204}, 3,
       "interrupted after sending 3 of 3 certificate requests; run sync "
       "again to finish\n"},
      {"during the first", 3, {204, 204, 204}, 1,
       "interrupted after sending 1 of 3 certificate requests; run sync "
       "again to finish\n"},
      // Attempts after a transient failure are not more requests.
      {"during the third attempt of the only tenant", 1, {503, 503, 204}, 3,
       "interrupted after sending 1 of 1 certificate requests; run sync "
       "again to finish\n"},
      {"during a retry after both were sent", 2, {503, 204, 503, 204}, 4,
       "interrupted after sending 2 of 2 certificate requests; run sync "
       "again to finish\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet{.user = "admin@partner.test",
                .host_url = "https://entry.test",
                .tenants = {}};
    InterruptingClient client(c.raise_at);
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    for (int i = 0; i < c.tenants; ++i) {
      const std::string digit = std::to_string(i + 1);
      FleetTenant tenant;
      tenant.id = std::string(8, digit[0]) + "-2222-3333-4444-555555555555";
      tenant.cname = "t" + digit + ".fleet.test";
      tenant.letsencrypt = true;
      tenant.line = 3 + 4 * i;
      fleet.tenants.push_back(std::move(tenant));
      client.FailWith("Could not connect to server");
    }
    client.Answer(200, R"({"id_token":"token-9c2e"})");
    for (const int status : c.answers) client.Answer(status);
    ScriptedTerminal terminal("fleet password\r");
    FakeClock clock;
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, terminal, clock};
    signals_seen = 0;

    ::testing::internal::CaptureStderr();
    Result<int> status =
        syncFleet(client, fleet,
                  SyncOptions{.parallel = 1, .verify_success = false}, console,
                  nullptr);
    const std::string written = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << out.str();
    EXPECT_EQ(signals_seen, 1);
    EXPECT_EQ(written, c.line);
  }
}

// A signal that ends the run while a request waits for its answer writes
// that request's record first: the service may have it. Requests already
// answered get no such record.
TEST_F(CountedInterrupts, ASignalRecordsTheRequestWithoutAnswer) {
  struct Case {
    int signal;
    int raise_at;
  };
  const std::vector<Case> cases = {
      {SIGTERM, 1}, {SIGHUP, 2}, {SIGINT, 2}, {SIGTERM, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " at request " +
                 std::to_string(c.raise_at));
    testing::TempDir dir;
    const std::string path = (dir.path() / "audit.jsonl").string();
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    Fleet fleet{.user = "admin@partner.test",
                .host_url = "https://entry.test",
                .tenants = {}};
    InterruptingClient client(c.raise_at, c.signal, path);
    client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
    for (int i = 0; i < 3; ++i) {
      const std::string digit = std::to_string(i + 1);
      FleetTenant tenant;
      tenant.id = std::string(8, digit[0]) + "-2222-3333-4444-555555555555";
      tenant.cname = "t" + digit + ".fleet.test";
      tenant.letsencrypt = true;
      tenant.line = 3 + 4 * i;
      fleet.tenants.push_back(std::move(tenant));
      client.FailWith("Could not connect to server");
    }
    client.Answer(200, R"({"id_token":"token-9c2e"})");
    for (int i = 0; i < 3; ++i) client.Answer(204);
    ScriptedTerminal terminal("fleet password\r");
    FakeClock clock;
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, terminal, clock};

    signals_seen = 0;
    ::testing::internal::CaptureStderr();
    Result<int> status = syncFleet(
        client, fleet,
        SyncOptions{.parallel = 1, .verify_success = false,
                    .audit_log = log->get()},
        console, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(signals_seen, 1);

    // "cname result" of each record when the signal ended.
    std::vector<std::string> lines;
    std::istringstream text(client.log_after_signal);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    const std::regex shape(
        R"re(^\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)",.*"cname":"([^"]+)",.*"result":"([a-z]+)","status":null,"message":(null|"[^"]*"),"attempts":1,"request_id":"([0-9a-f]{16}-\d+)"\}$)re");
    const std::regex named(R"re(^.*"cname":"([^"]+)".*"result":"([a-z]+)".*$)re");
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
      std::smatch parts;
      if (std::regex_match(line, parts, named)) {
        seen.push_back(parts[1].str() + " " + parts[2].str());
      }
    }
    // Each earlier tenant left and was answered; the one in flight left
    // and was interrupted.
    std::vector<std::string> expected;
    for (int i = 1; i < c.raise_at; ++i) {
      expected.push_back("t" + std::to_string(i) + ".fleet.test sent");
      expected.push_back("t" + std::to_string(i) + ".fleet.test accepted");
    }
    const std::string flying = "t" + std::to_string(c.raise_at) + ".fleet.test";
    expected.push_back(flying + " sent");
    expected.push_back(flying + " interrupted");
    EXPECT_EQ(seen, expected) << client.log_after_signal;
    ASSERT_GE(lines.size(), 2u);
    // The record of leaving and the interrupted one name the same attempt;
    // the latter says why and when the signal came.
    std::smatch sent, interrupted;
    ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], sent, shape))
        << lines[lines.size() - 2];
    ASSERT_TRUE(std::regex_match(lines.back(), interrupted, shape))
        << lines.back();
    EXPECT_EQ(sent[5], interrupted[5]);
    EXPECT_EQ(sent[4], "null");
    EXPECT_EQ(interrupted[4],
              "\"the run was ended by a signal before the answer came; the "
              "service may have the request\"");
    // The fake clock stands at 1970; the signal's time is the system's.
    EXPECT_EQ(sent[1], "1970-01-01T00:00:00Z");
    EXPECT_NE(interrupted[1], sent[1]);
  }
}

// The transport's resolver threads can take a signal sent to the process.
// The records are written by the run's thread, which alone changes them,
// and the signal takes its course there, where the run is.
TEST_F(CountedInterrupts,
       ASignalThatAnotherThreadTakesIsHandledByTheRunsThread) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    signals_seen = 0;
    signals_off_thread = 0;
    testing::TempDir dir;
    const std::string path = (dir.path() / "audit.jsonl").string();
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    {
      ReportSentOnInterrupt interrupt(3, log->get(), 2);
      interrupt.Keep(
          0, R"({"time":"1970-01-01T00:00:00Z","cname":"t1.fleet.test",)"
             R"("result":"interrupted","request_id":"5c0e9a41d27b38f6-1"})");
      interrupt.SetSent(1);
      ::testing::internal::CaptureStderr();
      std::thread resolver([signal] { pthread_kill(pthread_self(), signal); });
      resolver.join();
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (signals_seen == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "interrupted after sending 1 of 3 certificate requests; run "
                "sync again to finish\n");
    }
    EXPECT_EQ(signals_seen, 1);
    EXPECT_EQ(signals_off_thread, 0);
    const std::string written = Contents(path);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    EXPECT_NE(written.find(R"("request_id":"5c0e9a41d27b38f6-1")"),
              std::string::npos)
        << written;
  }
}

}  // namespace
}  // namespace ossimar
