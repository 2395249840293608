#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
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

constexpr char kList[] = "http://crl.fleet.test/ca.crl";
// What status looks at at once with -parallel 16.
constexpr int kPart = 512;

// A fleet of many domains, looked at a part at a time: each report pairs
// the domain's own DNS answer, probe, file and revocation verdict,
// whichever part it is in; the reports come in the fleet's order; a
// revocation list that several parts name is fetched once.
class StatusFleetTest : public ::testing::Test {
 protected:
  // What one domain of the fleet serves and what its file holds.
  struct Member {
    std::string served_der;
    std::string cert_file;
    // Whether the served certificate, and the file's, name the list.
    bool names_list = false;
    bool file_names_list = false;
  };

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

  testing::TestCert Cert(const std::string& name,
                         std::vector<std::string> crl_urls) {
    testing::CertSpec spec;
    spec.common_name = name;
    spec.dns_names = {name};
    spec.crl_urls = std::move(crl_urls);
    return testing::MakeCert(spec, leaf_key_.get(), root_.get(),
                             root_key_.get(), kNow);
  }

  // Every fifth domain has no DNS record; every seventh endpoint cannot
  // be reached; the others serve their own certificate, which names the
  // CA's revocation list for every third domain. Every fourth domain's
  // file holds the served certificate, every thirteenth's another one for
  // its name, every eleventh's is missing. Two certificates are revoked.
  void MakeFleet(int count) {
    for (int n = 1; n <= count; ++n) {
      const std::string name = Domain(n);
      Member& domain = fleet_.emplace_back();
      domain.names_list = n % 3 == 0;
      const testing::TestCert served =
          Cert(name, domain.names_list ? std::vector<std::string>{kList}
                                       : std::vector<std::string>{});
      domain.served_der = testing::CertDER(served.get());
      if (n == 9 || n == 600) revoked_.push_back(served);
      if (n % 11 == 0) {
        domain.cert_file = dir_.path().string() + "/missing-" + name + ".pem";
      } else if (n % 13 == 0) {
        domain.cert_file =
            dir_.Write(name + ".pem", testing::CertPEM(Cert(name, {}).get()));
      } else if (n % 4 == 0) {
        domain.cert_file =
            dir_.Write(name + ".pem", testing::CertPEM(served.get()));
        domain.file_names_list = domain.names_list;
      }
      if (n % 5 == 0) {
        dns_.NoSuchName(name, DnsType::kA);
        dns_.NoSuchName(name, DnsType::kAAAA);
        dns_.Records(name, DnsType::kSOA, {});
      } else {
        const DnsRecord cname = testing::CnameRecord(name, kTarget);
        dns_.Records(name, DnsType::kA,
                     {cname, testing::ARecord(kTarget, "192.0.2.7")});
        dns_.Records(name, DnsType::kAAAA, {cname});
        dns_.Records(name, DnsType::kSOA, {cname});
      }
    }
    dns_.Records(kTarget, DnsType::kA,
                 {testing::ARecord(kTarget, "192.0.2.7")});
    dns_.Records(kTarget, DnsType::kAAAA, {});
    std::vector<std::pair<X509*, std::time_t>> entries;
    for (const testing::TestCert& cert : revoked_) {
      entries.emplace_back(cert.get(), kNow - 3600);
    }
    list_ = testing::MakeCRL(root_.get(), root_key_.get(), entries, kNow - 7200,
                             kNow + 86400);
  }

  // The report of the domains `numbers`, in text or JSON Lines; how many
  // times the revocation list was fetched.
  std::pair<std::string, int> Report(const std::vector<int>& numbers,
                                     bool json) {
    ScriptedHTTPClient client;
    client.Answer(200, kDiscovery);
    std::vector<StatusTarget> targets;
    // The probes of each part, then the list, once, after the first part
    // whose certificates name it.
    bool listed = false;
    for (std::size_t begin = 0; begin < numbers.size(); begin += kPart) {
      bool part_names_list = false;
      for (std::size_t i = begin; i < std::min(numbers.size(), begin + kPart);
           ++i) {
        const int n = numbers[i];
        const Member& domain = fleet_[n - 1];
        if (n % 7 == 0) {
          client.FailWith("Could not connect to server");
        } else {
          client.Answer(200, "", domain.served_der);
          part_names_list |= domain.names_list;
        }
        part_names_list |= domain.file_names_list;
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
        targets.push_back({.cname = Domain(n),
                           .tenant_id = id,
                           .cert_file = domain.cert_file});
      }
      if (part_names_list && !listed) {
        client.Answer(200, list_);
        listed = true;
      }
    }
    std::ostringstream out;
    const Result<bool> healthy = reportStatus(
        client, dns_, nullptr, "admin@partner.test", "https://entry.test",
        targets, {.json = json, .fleet = true}, now_, out);
    EXPECT_TRUE(healthy) << healthy.error().message();
    int fetched = 0;
    for (const Request& request : client.requests)
      fetched += request.url == kList;
    return {out.str(), fetched};
  }

  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::from_time_t(kNow);
  testing::TestKey root_key_ = testing::MakeECKey();
  testing::TestKey leaf_key_ = testing::MakeECKey();
  testing::TestCert root_;
  testing::TempDir dir_;
  ScriptedResolver dns_;
  std::vector<Member> fleet_;
  std::vector<testing::TestCert> revoked_;
  std::string list_;
};

TEST_F(StatusFleetTest,
       EachDomainOfEveryPartGetsItsOwnAnswersInTheFleetsOrder) {
  const testing::ScopedTrust trust(
      dir_.Write("roots.pem", testing::CertPEM(root_.get())));
  // More than two parts.
  constexpr int kDomains = 1100;
  MakeFleet(kDomains);
  std::vector<int> all;
  for (int n = 1; n <= kDomains; ++n) all.push_back(n);
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON Lines" : "text");
    // The report of a fleet of each domain alone, without its count.
    std::string expected;
    int healthy = 0;
    for (const int n : all) {
      std::string alone = Report({n}, json).first;
      if (!json) {
        alone.erase(alone.rfind("\n\n") + 1);
        if (n > 1) expected += "\n";
        if (alone.find(": healthy, CNAME to ") != std::string::npos) ++healthy;
      }
      expected += alone;
    }
    if (!json) {
      expected += "\n1100 domains: " + std::to_string(healthy) +
                  " healthy, 0 with warnings, " +
                  std::to_string(kDomains - healthy) + " with errors\n";
    }
    const auto [report, fetched] = Report(all, json);
    EXPECT_EQ(report, expected);
    EXPECT_EQ(fetched, 1);
  }
  // The reports alone say what each domain was made to show.
  const auto lines_of = [&](int n) { return Report({n}, false).first; };
  EXPECT_NE(lines_of(1050).find(Domain(1050) + ": 2 errors"),
            std::string::npos);
  EXPECT_NE(lines_of(600).find("error[served-revoked]"), std::string::npos);
  EXPECT_NE(lines_of(1001).find("error[file-unreadable]"), std::string::npos);
  EXPECT_NE(lines_of(1001).find(Domain(1001) + ": 2 errors"),
            std::string::npos);  // 7 × 11 × 13: unreachable too
  EXPECT_NE(
      lines_of(1098).find(Domain(1098) + ": healthy, CNAME to " + kTarget),
      std::string::npos);
}

// A domain that serves another certificate than its file: the advice
// names the command that uploads the file, sync for a tenant of a fleet
// file (set would be told the cname and tenant by hand), set for a domain
// given alone.
TEST_F(StatusFleetTest, TheAdviceForAnotherServedCertificateNamesItsCommand) {
  const testing::ScopedTrust trust(
      dir_.Write("roots.pem", testing::CertPEM(root_.get())));
  const std::string name = "portal.fleet.test";
  const std::string served = testing::CertDER(Cert(name, {}).get());
  const std::string file =
      dir_.Write("fullchain.pem", testing::CertPEM(Cert(name, {}).get()));
  const DnsRecord cname = testing::CnameRecord(name, kTarget);
  dns_.Records(name, DnsType::kA,
               {cname, testing::ARecord(kTarget, "192.0.2.7")});
  dns_.Records(name, DnsType::kAAAA, {cname});
  dns_.Records(name, DnsType::kSOA, {cname});
  dns_.Records(kTarget, DnsType::kA, {testing::ARecord(kTarget, "192.0.2.7")});
  dns_.Records(kTarget, DnsType::kAAAA, {});
  struct Case {
    bool fleet;
    bool json;
    std::string advice;
  };
  const Case cases[] = {
      {false, false, ": run ossimar set to upload it"},
      {false, true, ": run ossimar set to upload it\"}"},
      {true, false, ": run ossimar sync to upload it"},
      {true, true, ": run ossimar sync to upload it\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fleet ? "a fleet" : "one domain") +
                 (c.json ? ", JSON Lines" : ", text"));
    ScriptedHTTPClient client;
    client.Answer(200, kDiscovery);
    client.Answer(200, "", served);
    std::ostringstream out;
    const Result<bool> healthy = reportStatus(
        client, dns_, nullptr, "admin@partner.test", "https://entry.test",
        {{.cname = name,
          .tenant_id = c.fleet ? "11111111-2222-3333-4444-555555555555" : "",
          .cert_file = file}},
        {.json = c.json, .fleet = c.fleet}, now_, out);
    ASSERT_TRUE(healthy) << healthy.error().message();
    EXPECT_FALSE(*healthy);
    // The one finding, whole from its code to its advice.
    const std::string report = out.str();
    const std::string code = c.json
                                 ? R"("code":"served-not-uploaded","message":")"
                                 : "error[served-not-uploaded]: ";
    const std::size_t begin = report.find(code);
    ASSERT_NE(begin, std::string::npos) << report;
    const std::size_t end = report.find(c.advice, begin);
    ASSERT_NE(end, std::string::npos) << report;
    const std::string finding = report.substr(begin, end - begin);
    // A Windows path's backslashes are escaped in JSON text.
    std::string shown_file;
    for (const char ch : file) {
      shown_file +=
          c.json && ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    }
    EXPECT_TRUE(
        finding.starts_with(code + name + " serves CN=" + name + " (serial "))
        << finding;
    EXPECT_NE(finding.find(", not the certificate in " + shown_file +
                           ", CN=" + name + " (serial "),
              std::string::npos)
        << finding;
    // One piece of advice, once.
    EXPECT_EQ(report.find(c.fleet ? "ossimar set" : "ossimar sync"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find(c.advice, end + 1), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace ossimar
