#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "status/status.h"
#include "support/fakes.h"
#include "support/scoped_env.h"
#include "support/scripted_resolver.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::ScriptedHTTPClient;
using testing::ScriptedResolver;

constexpr std::time_t kNow = 1709632800;
constexpr char kDiscovery[] =
    R"({"login":"admin@partner.test","server_url":"https://mc-dc1.test:8443"})";
constexpr char kTarget[] = "branded-dc1.test";

// A fleet of many domains, looked at a part at a time: each report pairs
// the domain's own DNS answer and probe, whichever part it is in, and the
// reports come in the fleet's order.
class StatusFleetTest : public ::testing::Test {
 protected:
  StatusFleetTest() {
    root_ = testing::MakeCert({.common_name = "Status Test Root",
                               .dns_names = {},
                               .not_after = 3650 * testing::kTestDay,
                               .ca = true},
                              root_key_.get(), nullptr, nullptr, kNow);
  }

  static std::string Domain(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "t%04d.fleet.test", n);
    return name;
  }

  // Every fifth domain has no DNS record; every seventh endpoint cannot
  // be reached; the others serve their own certificate.
  void Script(int n, ScriptedHTTPClient& client, ScriptedResolver& dns) {
    const std::string name = Domain(n);
    if (n % 5 == 0) {
      dns.NoSuchName(name, DnsType::kA);
      dns.NoSuchName(name, DnsType::kAAAA);
      dns.Records(name, DnsType::kSOA, {});
    } else {
      const DnsRecord cname = testing::CnameRecord(name, kTarget);
      dns.Records(name, DnsType::kA,
                  {cname, testing::ARecord(kTarget, "192.0.2.7")});
      dns.Records(name, DnsType::kAAAA, {cname});
      dns.Records(name, DnsType::kSOA, {cname});
    }
    if (n % 7 == 0) {
      client.FailWith("Could not connect to server");
      return;
    }
    const testing::TestCert cert = testing::MakeCert(
        {.common_name = name, .dns_names = {name}}, leaf_key_.get(),
        root_.get(), root_key_.get(), kNow);
    client.Answer(200, "", testing::CertDER(cert.get()));
  }

  static void ScriptTheTarget(ScriptedResolver& dns) {
    dns.Records(kTarget, DnsType::kA, {testing::ARecord(kTarget, "192.0.2.7")});
    dns.Records(kTarget, DnsType::kAAAA, {});
  }

  // The text report of the domains `numbers`.
  std::string Report(const std::vector<int>& numbers) {
    ScriptedHTTPClient client;
    ScriptedResolver dns;
    ScriptTheTarget(dns);
    client.Answer(200, kDiscovery);
    std::vector<StatusTarget> targets;
    for (const int n : numbers) {
      Script(n, client, dns);
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
      targets.push_back({.cname = Domain(n), .tenant_id = id, .cert_file = ""});
    }
    std::ostringstream out;
    const Result<bool> healthy = reportStatus(
        client, dns, nullptr, "admin@partner.test", "https://entry.test",
        targets, {.fleet = true}, now_, out);
    EXPECT_TRUE(healthy) << healthy.error().message();
    return out.str();
  }

  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::from_time_t(kNow);
  testing::TestKey root_key_ = testing::MakeECKey();
  testing::TestKey leaf_key_ = testing::MakeECKey();
  testing::TestCert root_;
  testing::TempDir dir_;
};

TEST_F(StatusFleetTest, EachDomainOfEveryPartGetsItsOwnAnswersInTheFleetsOrder) {
  const testing::ScopedTrust trust(
      dir_.Write("roots.pem", testing::CertPEM(root_.get())));
  // More than two parts of 512 domains.
  constexpr int kDomains = 1100;
  std::vector<int> all;
  std::string expected;
  int healthy = 0;
  for (int n = 1; n <= kDomains; ++n) {
    all.push_back(n);
    // The report of a fleet of this domain alone, without its count.
    std::string alone = Report({n});
    alone.erase(alone.rfind("\n\n") + 1);
    expected += (n > 1 ? "\n" : "") + alone;
    if (n % 5 != 0 && n % 7 != 0) ++healthy;
  }
  expected += "\n1100 domains: " + std::to_string(healthy) +
              " healthy, 0 with warnings, " +
              std::to_string(kDomains - healthy) + " with errors\n";
  const std::string report = Report(all);
  EXPECT_EQ(report, expected);
  // The oracle itself holds what each domain was scripted to show.
  EXPECT_NE(expected.find(Domain(1050) + ": 2 errors"), std::string::npos);
  EXPECT_NE(expected.find(Domain(1099) + ": 1 error"), std::string::npos);
  EXPECT_NE(expected.find(Domain(1098) + ": healthy, CNAME to " + kTarget),
            std::string::npos);
}

}  // namespace
}  // namespace ossimar
