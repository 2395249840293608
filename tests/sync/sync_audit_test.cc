// The audit log as sync writes it: a record of each attempt as it leaves,
// before the transport has it, and one of its answer as the answer comes,
// paired by a name of the attempt's own.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "sync/sync.h"

namespace ossimar {
namespace {

using testing::FakeClock;
using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<nlohmann::ordered_json> Records(const std::string& text) {
  std::vector<nlohmann::ordered_json> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    records.push_back(nlohmann::ordered_json::parse(line));
  }
  return records;
}

// (tenant's cname, result) of each record, in order.
std::vector<std::pair<std::string, std::string>> Results(
    const std::string& text) {
  std::vector<std::pair<std::string, std::string>> results;
  for (const auto& record : Records(text)) {
    results.emplace_back(record["cname"], record["result"]);
  }
  return results;
}

bool IsCertificateRequest(const Request& request) {
  return request.url.ends_with("/api/branding/v1/certificates");
}

// Every request of a call leaves at once; then the answers come one after
// the other, and the log is read as each certificate answer comes in.
class AnswerByAnswerClient : public ScriptedHTTPClient {
 public:
  explicit AnswerByAnswerClient(std::string log_path)
      : log_path_(std::move(log_path)) {}

  using HTTPClient::DoEach;
  void DoEach(const std::vector<Request>& batch, int parallel,
              const AnswerSink& sink, const Chore& chore,
              const StartNotice& started) override {
    while (chore && chore()) {
    }
    if (started) {
      for (std::size_t i = 0; i < batch.size(); ++i) started(i);
    }
    std::vector<Result<Response>> answers = DoMany(batch, parallel);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (IsCertificateRequest(batch[i])) {
        log_as_answers_came.push_back(Contents(log_path_));
      }
      sink(i, std::move(answers[i]));
    }
  }

  /// The log as it was when each certificate answer came in.
  std::vector<std::string> log_as_answers_came;

 private:
  std::string log_path_;
};

// Let's Encrypt tenants whose endpoints do not answer: each gets a
// certificate request. The client is scripted up to the sign-in.
Fleet RequestFleet(ScriptedHTTPClient& client, int tenants) {
  Fleet fleet{.user = "admin@partner.test",
              .host_url = "https://entry.test",
              .tenants = {}};
  client.Answer(200, R"({"server_url":"https://mc-dc1.test"})");
  for (int i = 0; i < tenants; ++i) {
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
  return fleet;
}

TEST(SyncAuditTest, EachAnswerIsRecordedAsItComes) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "audit.jsonl").string();
  Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
  ASSERT_TRUE(log) << log.error().message();
  AnswerByAnswerClient client(path);
  const Fleet fleet = RequestFleet(client, 2);
  client.Answer(204);
  client.Answer(204);
  ScriptedTerminal terminal("fleet password\r");
  FakeClock clock;
  std::ostringstream out, err;
  Console console{out, err, terminal, clock};

  Result<int> status = syncFleet(
      client, fleet,
      SyncOptions{.parallel = 2, .verify_success = false,
                  .audit_log = log->get()},
      console, nullptr);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << out.str();

  using Seen = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(client.log_as_answers_came.size(), 2u);
  // Both left with their record; the first answer's record does not wait
  // for the second answer.
  EXPECT_EQ(Results(client.log_as_answers_came[0]),
            (Seen{{"t1.fleet.test", "sent"}, {"t2.fleet.test", "sent"}}));
  EXPECT_EQ(Results(client.log_as_answers_came[1]),
            (Seen{{"t1.fleet.test", "sent"},
                     {"t2.fleet.test", "sent"},
                     {"t1.fleet.test", "accepted"}}));
  EXPECT_EQ(Results(Contents(path)),
            (Seen{{"t1.fleet.test", "sent"},
                     {"t2.fleet.test", "sent"},
                     {"t1.fleet.test", "accepted"},
                     {"t2.fleet.test", "accepted"}}));
}

TEST(SyncAuditTest, EachAttemptHasARecordOfLeavingAndOneOfItsAnswer) {
  using Script = std::function<void(ScriptedHTTPClient&)>;
  const Script busy = [](ScriptedHTTPClient& c) { c.Answer(503, "busy\n"); };
  const Script taken = [](ScriptedHTTPClient& c) { c.Answer(204); };
  const Script dropped = [](ScriptedHTTPClient& c) {
    c.FailWith("Connection reset by peer");
  };
  const Script expired_then_new_token = [](ScriptedHTTPClient& c) {
    c.Answer(401, "token expired\n");
    c.Answer(200, R"({"id_token":"token-7d1f"})");
  };
  const Script expired_then_sign_in_refused = [](ScriptedHTTPClient& c) {
    c.Answer(401, "token expired\n");
    c.Answer(401, R"({"domain":"idp","code":"unauthorized",)"
                  R"("message":"password changed"})");
  };
  const Script refused = [](ScriptedHTTPClient& c) {
    c.Answer(400,
             R"({"domain":"branding","code":"bad_certificate",)"
             R"("message":"certificate does not match key"})");
  };
  struct Record {
    std::string result;
    nlohmann::ordered_json status;
    int attempts;
  };
  struct Case {
    std::string name;
    std::vector<Script> answers;
    std::vector<Record> records;
  };
  const nlohmann::ordered_json none;
  const std::vector<Case> cases = {
      {"taken at once", {taken}, {{"sent", none, 1}, {"accepted", 204, 1}}},
      {"busy, then taken",
       {busy, taken},
       {{"sent", none, 1},
        {"retry", 503, 1},
        {"sent", none, 2},
        {"accepted", 204, 2}}},
      {"the token ran out",
       {expired_then_new_token, taken},
       {{"sent", none, 1},
        {"retry", 401, 1},
        {"sent", none, 2},
        {"accepted", 204, 2}}},
      // No attempt follows the 401: its answer has one record, the
      // refusal, rather than a retry that never comes and then that.
      {"the token ran out and signing in again is refused",
       {expired_then_sign_in_refused},
       {{"sent", none, 1}, {"refused", 401, 1}}},
      {"refused", {refused}, {{"sent", none, 1}, {"refused", 400, 1}}},
      {"never answered",
       {dropped, dropped, dropped, dropped, dropped},
       {{"sent", none, 1},
        {"retry", none, 1},
        {"sent", none, 2},
        {"retry", none, 2},
        {"sent", none, 3},
        {"retry", none, 3},
        {"sent", none, 4},
        {"retry", none, 4},
        {"sent", none, 5},
        {"failed", none, 5}}},
  };
  const std::vector<std::string> keys = {
      "time",          "user",   "tenant_id", "cname",   "action",
      "sha256",        "serial", "not_after", "served_sha256",
      "result",        "status", "message",   "attempts", "request_id"};
  const std::regex id(R"(^[0-9a-f]{16}-[0-9]+$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir.path() / "audit.jsonl").string();
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    ScriptedHTTPClient client;
    const Fleet fleet = RequestFleet(client, 1);
    for (const Script& answer : c.answers) answer(client);
    ScriptedTerminal terminal("fleet password\r");
    FakeClock clock;
    std::ostringstream out, err;
    Console console{out, err, terminal, clock};

    Result<int> status = syncFleet(
        client, fleet,
        SyncOptions{.parallel = 1, .verify_success = false,
                    .audit_log = log->get()},
        console, nullptr);
    ASSERT_TRUE(status) << status.error().message();

    const std::vector<nlohmann::ordered_json> records =
        Records(Contents(path));
    ASSERT_EQ(records.size(), c.records.size()) << Contents(path);
    std::set<std::string> names;
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(records[i].dump());
      std::vector<std::string> seen;
      for (const auto& item : records[i].items()) seen.push_back(item.key());
      EXPECT_EQ(seen, keys);
      EXPECT_EQ(records[i]["result"], c.records[i].result);
      EXPECT_EQ(records[i]["status"], c.records[i].status);
      EXPECT_EQ(records[i]["attempts"], c.records[i].attempts);
      const std::string name = records[i]["request_id"];
      EXPECT_TRUE(std::regex_match(name, id));
      // A record of leaving names a new attempt; the next record is its
      // answer's.
      if (records[i]["result"] == "sent") {
        EXPECT_TRUE(names.insert(name).second);
        ASSERT_LT(i + 1, records.size());
        EXPECT_EQ(records[i + 1]["request_id"], name);
        EXPECT_EQ(records[i]["message"], none);
      }
    }
  }
}

}  // namespace
}  // namespace ossimar
