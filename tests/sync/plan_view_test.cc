#include "sync/plan_view.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/hostile_text.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using Clock = std::chrono::system_clock;

// 2024-03-05T10:00:00Z.
constexpr std::time_t kNow = 1709632800;

class PlanViewTest : public ::testing::Test {
 public:
  PlanViewTest() {
    root_ = testing::MakeCert({.common_name = "Plan Test Root",
                               .dns_names = {},
                               .not_after = 3650 * testing::kTestDay,
                               .ca = true},
                              root_key_.get(), nullptr, nullptr, kNow);
    Result<CertificateFacts> facts = DescribeCertificate(testing::CertDER(
        testing::MakeCert({.common_name = "portal.plan.test",
                           .dns_names = {"portal.plan.test"},
                           .not_after = 90 * testing::kTestDay},
                          leaf_key_.get(), root_.get(), root_key_.get(), kNow)
            .get()));
    EXPECT_TRUE(facts);
    leaf_ = std::move(*facts);
  }

  testing::TestKey root_key_ = testing::MakeECKey();
  testing::TestKey leaf_key_ = testing::MakeECKey();
  testing::TestCert root_;
  CertificateFacts leaf_;
};

TEST_F(PlanViewTest, ACertificateFitsOnOneShortLine) {
  const std::string line = CertificateLine(leaf_);
  EXPECT_EQ(line, "CN=portal.plan.test (issuer CN=Plan Test Root, serial " +
                      leaf_.serial_hex + ", not after 2024-06-03)");
  EXPECT_FALSE(leaf_.serial_hex.empty());
}

// A served certificate's names come from outside: its line shows them as
// they stand while they are printable ASCII (the name's own escapes
// included), else quoted.
TEST_F(PlanViewTest, NamesBeyondPrintableASCIIAreQuoted) {
  struct Case {
    const char* name;
    std::string common_name;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"a plain name", "portal.plan.test", "CN=portal.plan.test"},
      {"the name form's own escapes", "Example, Inc. \"EU\"",
       R"(CN=Example\, Inc. \"EU\")"},
      // The name form escapes ASCII controls itself.
      {"a window title and a bell", "x\x1b]2;pwned\a",
       R"(CN=x\1B]2\;pwned\07)"},
      {"a C1 control sequence introducer",
       "c\xc2\x9b"
       "31m",
       R"("CN=c\u009b31m")"},
      {"a right-to-left override",
       "\xe2\x80\xae"
       "tset.nalp",
       R"("CN=\u202etset.nalp")"},
      {"a letter beyond ASCII",
       "b\xc3\xbc"
       "cher.plan.test",
       "\"CN=b\xc3\xbc"
       "cher.plan.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CertificateFacts> facts = DescribeCertificate(testing::CertDER(
        testing::MakeCert({.common_name = c.common_name, .dns_names = {}},
                          leaf_key_.get(), root_.get(), root_key_.get(), kNow)
            .get()));
    ASSERT_TRUE(facts);
    const std::string line = CertificateLine(*facts);
    EXPECT_EQ(line, c.subject + " (issuer CN=Plan Test Root, serial " +
                        facts->serial_hex + ", not after 2024-06-03)");
    EXPECT_EQ(testing::RawControl(line), "");
  }
}

TEST_F(PlanViewTest, OnlyATrustedValidLeafIsShownAsServed) {
  const Clock::time_point now = Clock::from_time_t(kNow);
  struct Case {
    std::string name;
    ProbeResult probe;
    Clock::time_point at;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"trusted", {.status = 200, .leaf = leaf_}, now, CertificateLine(leaf_)},
      // What answers matters not: the plan is about certificates.
      {"trusted, 404", {.status = 404, .leaf = leaf_}, now,
       CertificateLine(leaf_)},
      {"untrusted",
       {.status = 200, .leaf = leaf_, .untrusted = "unable to get issuer"},
       now, "nothing trusted served"},
      {"expired", {.status = 200, .leaf = leaf_},
       now + std::chrono::hours(24 * 91), "nothing trusted served"},
      {"not yet valid", {.status = 200, .leaf = leaf_},
       now - std::chrono::hours(2), "nothing trusted served"},
      {"no leaf", {.status = 200}, now, "nothing trusted served"},
      {"unreachable", {.unreachable = "Could not connect to server"}, now,
       "unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServedLine(c.probe, c.at), c.line);
  }
}

}  // namespace
}  // namespace ossimar
