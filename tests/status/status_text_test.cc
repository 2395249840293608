#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nagios/plugin_output.h"
#include "status/status.h"
#include "support/fakes.h"
#include "support/hostile_text.h"
#include "support/scripted_resolver.h"

namespace ossimar {
namespace {

using testing::HostileText;
using testing::ScriptedHTTPClient;
using testing::ScriptedResolver;

constexpr std::time_t kNow = 1709632800;
constexpr char kDiscovery[] =
    R"({"login":"admin@partner.test","server_url":"https://mc-dc1.test:8443"})";
constexpr char kTarget[] = "branded-dc1.test";
constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";

// `hostile` as a line shows it after the plain `before`: inside its quotes
// when it is quoted.
std::string ShownAfter(const std::string& before, const HostileText& hostile) {
  const std::string& shown = hostile.shown;
  if (shown.front() != '"') return before + shown;
  return "\"" + before + shown.substr(1);
}

// A domain named from outside, whose CNAME (from a DNS answer, named from
// outside as well) points away from the service and whose endpoint cannot
// be reached: every printer of status repeats both names.
class StatusTextTest : public ::testing::Test {
 protected:
  // The report of `hostile`'s domain; `plugin` takes it when given.
  std::string Report(const HostileText& hostile, bool fleet,
                     PluginOutput* plugin) {
    const std::string name = hostile.text;
    const std::string edge = "edge." + name;
    ScriptedResolver dns;
    const DnsRecord cname = testing::CnameRecord(name, edge);
    dns.Records(name, DnsType::kA,
                {cname, testing::ARecord(edge, "192.0.2.7")});
    dns.Records(name, DnsType::kAAAA, {cname});
    dns.Records(name, DnsType::kSOA, {cname});
    ScriptedHTTPClient client;
    client.Answer(200, kDiscovery);
    client.FailWith("Could not connect to server");
    StatusOptions options{.fleet = fleet};
    if (plugin != nullptr) {
      options.silent = true;
      options.observe = [plugin](const DomainReport& report) {
        plugin->Add(report);
      };
    }
    std::ostringstream out;
    const Result<bool> healthy = reportStatus(
        client, dns, nullptr, "admin@partner.test", "https://entry.test",
        {{.cname = name, .tenant_id = kTenant, .cert_file = ""}}, options, now_,
        out);
    EXPECT_TRUE(healthy) << healthy.error().message();
    EXPECT_FALSE(healthy && *healthy);
    return out.str();
  }

  // The two findings, as the text report words them.
  static std::vector<std::string> Findings(const HostileText& hostile) {
    const std::string name = hostile.shown;
    const std::string edge = ShownAfter("edge.", hostile);
    return {"error[dns-wrong-target]: " + name + " is a CNAME to " + edge +
                " (" + name + " \u2192 " + edge + "), not to " + kTarget +
                ": point the CNAME record of " + name + " at " + kTarget,
            "error[served-unreachable]: the branded endpoint did not answer "
            "for " +
                name + ": Could not connect to server"};
  }

  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::from_time_t(kNow);
};

TEST_F(StatusTextTest, TheTextReportQuotesNamesFromOutside) {
  for (const HostileText& hostile : testing::HostileTexts()) {
    SCOPED_TRACE(hostile.what);
    const std::vector<std::string> findings = Findings(hostile);
    const std::string report = Report(hostile, /*fleet=*/true, nullptr);
    EXPECT_EQ(report, hostile.shown + " (tenant " + kTenant + ")\n  " +
                          findings[0] + "\n  " + findings[1] + "\n  " +
                          hostile.shown +
                          ": 2 errors, 0 warnings\n"
                          "\n1 domain: 0 healthy, 0 with warnings, 1 with "
                          "errors\n");
    EXPECT_EQ(testing::RawControl(report), "");
  }
}

TEST_F(StatusTextTest, ThePluginLinesQuoteNamesFromOutside) {
  for (const HostileText& hostile : testing::HostileTexts()) {
    SCOPED_TRACE(hostile.what);
    PluginOutput plugin(ExpiryPolicy{}, now_, /*fleet=*/false);
    EXPECT_EQ(Report(hostile, /*fleet=*/false, &plugin), "");
    const std::vector<std::string> findings = Findings(hostile);
    const std::string text = plugin.Text();
    EXPECT_EQ(text, "OSSIMAR CRITICAL - " + hostile.shown +
                        ": 2 errors, 0 warnings | domains=1 errors=2 "
                        "warnings=0\n" +
                        hostile.shown + ": " + findings[0] + "\n" +
                        hostile.shown + ": " + findings[1] + "\n");
    EXPECT_EQ(testing::RawControl(text), "");
  }
}

}  // namespace
}  // namespace ossimar
