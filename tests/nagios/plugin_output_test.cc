#include "nagios/plugin_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossimar {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

constexpr hours kDay{24};
const system_clock::time_point kNow = system_clock::from_time_t(1803902400);

DomainReport Report(std::string cname, std::vector<Finding> findings,
                    hours left = 60 * kDay, hours lifetime = 90 * kDay) {
  DomainReport report;
  report.target.cname = std::move(cname);
  ProbeResult served{.status = 200};
  CertificateFacts leaf;
  leaf.not_after = kNow + left;
  leaf.not_before = leaf.not_after - lifetime;
  served.leaf = leaf;
  report.served = served;
  report.findings = std::move(findings);
  return report;
}

const Finding kExpiring{Finding::Severity::kWarning, "served-expiring",
                        "the certificate served for b.example expires on "
                        "2027-03-21, in 20 days: renew it and upload it"};
const Finding kWrongTarget{
    Finding::Severity::kError, "dns-wrong-target",
    "c.example is a CNAME to old-host.example (c.example \u2192 "
    "old-host.example), not to branded-dc1.example: point the CNAME record "
    "of c.example at branded-dc1.example"};

TEST(PluginOutputTest, StatesSummariesAndPerfdata) {
  struct Case {
    const char* name;
    bool fleet;
    std::vector<DomainReport> reports;
    int exit_status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one healthy domain",
       false,
       {Report("a.example", {}, 59 * kDay + hours{6})},
       kPluginOk,
       "OSSIMAR OK - a.example healthy | domains=1 errors=0 warnings=0 "
       "days_left=59.25;30:;7:\n"},
      {"one domain with a warning",
       false,
       {Report("b.example", {kExpiring}, 20 * kDay)},
       kPluginWarning,
       "OSSIMAR WARNING - b.example: 0 errors, 1 warning | domains=1 "
       "errors=0 warnings=1 days_left=20;30:;7:\n"
       "b.example: warning[served-expiring]: " + kExpiring.message + "\n"},
      {"a fleet: the worst state, the soonest expiry with its own "
       "thresholds",
       true,
       {Report("a.example", {}), Report("b.example", {kExpiring}, 20 * kDay),
        // A 6-day certificate: a third is 2 days, a tenth 0.6 days.
        Report("c.example", {kWrongTarget}, hours{36}, 6 * kDay)},
       kPluginCritical,
       "OSSIMAR CRITICAL - 3 domains: 1 healthy, 1 with warnings, 1 with "
       "errors | domains=3 errors=1 warnings=1 days_left=1.5;2:;0.6:\n"
       "b.example: warning[served-expiring]: " + kExpiring.message + "\n"
       "c.example: error[dns-wrong-target]: " + kWrongTarget.message + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginOutput output(ExpiryPolicy{}, kNow, c.fleet);
    for (const DomainReport& report : c.reports) output.Add(report);
    EXPECT_EQ(output.ExitStatus(), c.exit_status);
    EXPECT_EQ(output.Text(), c.text);
  }
}

TEST(PluginOutputTest, NothingServedLeavesDaysLeftOut) {
  DomainReport report;
  report.target.cname = "a.example";
  report.findings = {{Finding::Severity::kError, "served-unreachable",
                      "the branded endpoint did not answer for a.example: "
                      "Connection timed out | retried"}};
  PluginOutput output(ExpiryPolicy{}, kNow, false);
  output.Add(report);
  EXPECT_EQ(output.ExitStatus(), kPluginCritical);
  // A "|" in a message would start perfdata.
  EXPECT_EQ(output.Text(),
            "OSSIMAR CRITICAL - a.example: 1 error, 0 warnings | domains=1 "
            "errors=1 warnings=0\n"
            "a.example: error[served-unreachable]: the branded endpoint did "
            "not answer for a.example: Connection timed out / retried\n");
  EXPECT_EQ(PluginUnknown("failed to get server url: 503 | x"),
            "OSSIMAR UNKNOWN - failed to get server url: 503 / x\n");
}

}  // namespace
}  // namespace ossimar
