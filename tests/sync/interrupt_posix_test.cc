// What Ctrl+C reports while sync sends its certificate requests: the
// tenants whose request has left, each once, whatever the answers and the
// attempts. The interrupt is raised by the transport at the moment a
// chosen request is handed to it; the line is read from standard error.

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "sync/sync.h"

namespace ossimar {
namespace {

using testing::FakeClock;
using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;

volatile std::sig_atomic_t signals_seen = 0;
void CountSignal(int) { signals_seen = signals_seen + 1; }

// Raises SIGINT as the `raise_at`-th certificate request (from 1) is sent.
class InterruptingClient : public ScriptedHTTPClient {
 public:
  explicit InterruptingClient(int raise_at) : raise_at_(raise_at) {}

  std::vector<Result<Response>> DoMany(const std::vector<Request>& batch,
                                       int parallel) override {
    for (const Request& request : batch) {
      if (request.url.ends_with("/api/branding/v1/certificates") &&
          ++uploads_ == raise_at_) {
        std::raise(SIGINT);
      }
    }
    return ScriptedHTTPClient::DoMany(batch, parallel);
  }

 private:
  int raise_at_;
  int uploads_ = 0;
};

// What the process does on SIGINT once sync's report is written: here,
// count it instead of ending.
class CountedInterrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction count {};
    count.sa_handler = &CountSignal;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &count, &before_), 0);
    signals_seen = 0;
  }
  void TearDown() override { sigaction(SIGINT, &before_, nullptr); }

  struct sigaction before_ {};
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

}  // namespace
}  // namespace ossimar
