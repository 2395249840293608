// How much heap `sync -dryRun` and `status -f` hold at their peak for each
// tenant of a fleet whose endpoints serve what the files hold, and reading
// the fleet file: a run looks at its fleet a part at a time, and keeps of
// each tenant no more than its report; the file is read a tenant at a
// time.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "fleet/fleet_file.h"
#include "memory/heap_count.h"
#include "status/status.h"
#include "support/fakes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "sync/sync.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

constexpr std::time_t kNow = 1767000000;
constexpr char kDiscovery[] =
    R"({"login":"admin@partner.test","server_url":"https://mc-dc1.test:8443"})";
constexpr char kBranded[] = "branded-dc1.test";

std::string TenantName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "t%05d.fleet.test", n);
  return name;
}

// Every endpoint of the fleet, as a fast server serves it: each domain its
// own certificate, handed over as the TLS library hands it over (its
// bytes and its parse). Requests are answered one at a time as they are
// made, as the transport does with a run's requests, so that what a run
// holds is the run's and not the fake's.
class FleetEndpoints : public HTTPClient {
 public:
  std::map<std::string, std::string> served;  // domain -> DER

  // Until every probe of the run has been answered.
  void WaitForTheProbes() {
    std::unique_lock<std::mutex> lock(mutex_);
    probed_.wait(lock, [this] { return probes_done_; });
  }

  Result<Response> Do(const Request& request) override {
    if (request.url.find("/api/1/accounts/") != std::string::npos) {
      Response discovery;
      discovery.status_code = 200;
      discovery.body = SecretString(kDiscovery);
      return discovery;
    }
    const auto found = served.find(request.host);
    Response response;
    response.status_code = 404;
    if (found == served.end()) return response;
    response.status_code = 200;
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(found->second.data());
    response.presented_leaf.reset(
        d2i_X509(nullptr, &bytes, static_cast<long>(found->second.size())),
        X509_free);
    response.presented_leaf_der = found->second;
    response.presented_chain_der = {found->second};
    response.presented_chain = {response.presented_leaf};
    return response;
  }
  std::vector<Result<Response>> DoMany(const std::vector<Request>& batch,
                                       int) override {
    std::vector<Result<Response>> answers;
    for (const Request& request : batch) answers.push_back(Do(request));
    return answers;
  }
  void DoEachMade(std::size_t count, const RequestMaker& make, int,
                  const AnswerSink& sink, const Chore& chore) override {
    while (chore && chore()) {
    }
    for (std::size_t i = 0; i < count; ++i) sink(i, Do(make(i)));
    const std::lock_guard<std::mutex> lock(mutex_);
    probes_done_ = true;
    probed_.notify_all();
  }
  void SetCheckRedirect(CheckRedirect) override {}
  void SetInsecureSkipVerify(bool) override {}
  void SetServerName(std::string) override {}

 private:
  std::mutex mutex_;
  std::condition_variable probed_;
  bool probes_done_ = false;
};

// The fleet's zone: each domain a CNAME to the branded host, which has one
// address. It answers once the first part of the fleet has been probed,
// so that the run's peak holds that part's results and what DNS says
// beside them, whichever finishes first in a real run.
class FleetZone : public Resolver {
 public:
  explicit FleetZone(FleetEndpoints& endpoints) : endpoints_(endpoints) {}

  std::vector<DnsAnswer> QueryMany(const std::vector<DnsQuestion>& questions,
                                   int) override {
    endpoints_.WaitForTheProbes();
    std::vector<DnsAnswer> answers;
    for (const DnsQuestion& question : questions) {
      DnsAnswer answer;
      answer.outcome = DnsAnswer::Outcome::kAnswered;
      if (question.name != kBranded) {
        answer.records.push_back({question.name, DnsType::kCNAME, kBranded});
      }
      if (question.type == DnsType::kA) {
        answer.records.push_back({kBranded, DnsType::kA, "127.0.0.1"});
      }
      answers.push_back(std::move(answer));
    }
    return answers;
  }

 private:
  FleetEndpoints& endpoints_;
};

// Output that goes nowhere: the report's lines are not the run's memory.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class FleetPeakMemoryTest : public ::testing::Test {
 protected:
  FleetPeakMemoryTest() {
    root_ = testing::MakeCert({.common_name = "Fleet Test Root",
                               .dns_names = {},
                               .not_after = 3650 * testing::kTestDay,
                               .ca = true},
                              root_key_.get(), nullptr, nullptr, kNow);
    X509_STORE_add_cert(roots_.get(), root_.get());
    key_file_ = dir_.Write("fleet.key", testing::KeyPEM(leaf_key_.get()));
    roots_file_ = dir_.Write("roots.pem", testing::CertPEM(root_.get()));
  }

  // A fleet of `count` tenants, each with its own certificate in its own
  // file (one key for all), and its endpoint serving that certificate.
  void MakeFleet(int count) {
    endpoints_.emplace();
    fleet_ = Fleet{};
    fleet_.user = "admin@partner.test";
    fleet_.host_url = "https://entry.test";
    targets_.clear();
    for (int n = 1; n <= count; ++n) {
      const std::string name = TenantName(n);
      const testing::TestCert cert = testing::MakeCert(
          {.common_name = name, .dns_names = {name}}, leaf_key_.get(),
          root_.get(), root_key_.get(), kNow);
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
      const std::string cert_file =
          dir_.Write(name + ".pem", testing::CertPEM(cert.get()));
      fleet_.tenants.push_back(
          {.id = id, .cname = name, .cert = cert_file, .key = key_file_});
      targets_.push_back(
          {.cname = name, .tenant_id = id, .cert_file = cert_file});
      endpoints_->served[name] = testing::CertDER(cert.get());
    }
  }

  // The most heap the run held at once beyond what was live before it.
  template <typename RunFn>
  std::size_t PeakOf(RunFn run) {
    testing::heap::ResetPeak();
    const std::size_t before = testing::heap::Live();
    run();
    return testing::heap::Peak() - before;
  }

 public:
  // The peaks of the two runs, for `count` tenants.
  std::size_t SyncPeak(int count) {
    MakeFleet(count);
    return PeakOf([&] {
      const Result<int> status = syncFleet(
          *endpoints_, fleet_, {.dry_run = true}, console_, roots_.get());
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(*status, 0);
    });
  }

  // Reading a fleet file of `count` tenants, each with its files, as a
  // fleet of certificates from a client's live folders is written.
  std::size_t FleetFilePeak(int count) {
    std::string text =
        "user = \"admin@partner.test\"\n"
        "hostURL = \"https://entry.test\"\n";
    for (int n = 1; n <= count; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
      const std::string name = TenantName(n);
      text += "\n[[tenant]]\nid = \"" + std::string(id) + "\"\ncname = \"" +
              name + "\"\ncert = \"live/" + name + "/fullchain.pem\"\n" +
              "key = \"live/" + name + "/privkey.pem\"\n";
    }
    return PeakOf([&] {
      const Result<Fleet> fleet = ParseFleet(text, "/srv/ops/fleet.toml");
      ASSERT_TRUE(fleet) << fleet.error().message();
      EXPECT_EQ(fleet->tenants.size(), static_cast<std::size_t>(count));
    });
  }

  std::size_t StatusPeak(int count) {
    MakeFleet(count);
    FleetZone zone(*endpoints_);
    return PeakOf([&] {
      const Result<bool> healthy =
          reportStatus(*endpoints_, zone, nullptr, fleet_.user, fleet_.host_url,
                       targets_, {.fleet = true}, now_, sink_);
      ASSERT_TRUE(healthy) << healthy.error().message();
    });
  }

 protected:
  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::from_time_t(kNow);
  testing::TestKey root_key_ = testing::MakeECKey();
  testing::TestKey leaf_key_ = testing::MakeECKey();
  testing::TestCert root_;
  StorePtr roots_{X509_STORE_new()};
  testing::TempDir dir_;
  std::string key_file_;
  std::string roots_file_;
  Fleet fleet_;
  std::vector<StatusTarget> targets_;
  std::optional<FleetEndpoints> endpoints_;
  Discard discard_;
  std::ostream sink_{&discard_};
  testing::ScriptedTerminal terminal_{""};
  testing::FakeClock clock_{now_};
  Console console_{sink_, sink_, terminal_, clock_};
};

// What one tenant more costs at the peak, measured as the difference of
// two fleets so that what every run holds (trust store, buffers, a part of
// the fleet looked at) cancels out. A run holds about 130 bytes for each
// tenant of sync (its report's line) and of status (its name, for DNS);
// keeping what was learned of every tenant until the report, as a run that
// looks at its whole fleet at once must, costs some 1,000 and 1,400 bytes.
// The fleet read holds some 450 bytes a tenant (the fleet, and what tells
// duplicates apart); the whole file's parsed document would hold some
// 1,500 more.
TEST_F(FleetPeakMemoryTest, ARunHoldsLittleForEachTenant) {
  // Where libcrypto allocated before this binary could count it (a
  // library's initialiser in the sanitizer builds), only the C++ heap is
  // counted: the bounds still hold, with less that they can catch.
  RecordProperty("libcrypto counted",
                 testing::heap::CountsLibcrypto() ? "yes" : "no");
  const testing::ScopedEnv trust("SSL_CERT_FILE", roots_file_);
  struct Case {
    const char* run;
    std::size_t (FleetPeakMemoryTest::*peak)(int);
    double bound;
  };
  const Case cases[] = {
      {"sync -dryRun", &FleetPeakMemoryTest::SyncPeak, 400},
      {"status -f", &FleetPeakMemoryTest::StatusPeak, 400},
      {"reading the fleet file", &FleetPeakMemoryTest::FleetFilePeak, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    // Both above a part of the fleet and DNS's batch of names, so that
    // their share cancels out too.
    const std::size_t small = (this->*c.peak)(600);
    const std::size_t large = (this->*c.peak)(1600);
    const double per_tenant = static_cast<double>(large - small) / 1000;
    RecordProperty(std::string(c.run) + " bytes per tenant",
                   static_cast<int>(per_tenant));
    EXPECT_LT(per_tenant, c.bound)
        << small << " B for 600 tenants, " << large << " B for 1,600";
  }
}

}  // namespace
}  // namespace ossimar
