#include "sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/hostile_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "sync/plan.h"
#include "sync/plan_view.h"
#include "x509/certificate_facts.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::ScriptedHTTPClient;
using testing::ScriptedTerminal;
using testing::TempDir;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
constexpr char kPassword[] = "fleet pa ss+word";
constexpr char kToken[] = "token-7f3a9c";
constexpr char kSecondToken[] = "token-b41d20";
constexpr char kPrompt[] = "Please enter your password: \n";
constexpr char kDiscovery[] =
    "GET https://entry.test/api/1/accounts/?login=admin%40partner.test";
constexpr char kTokenRequest[] = "POST https://mc-dc1.test:8443/api/idp/v1/token";
constexpr char kUpload[] =
    "POST https://mc-dc1.test:8443/api/branding/v1/certificates";

constexpr char kA[] = "11111111-2222-3333-4444-555555555555";
constexpr char kB[] = "{22222222-2222-3333-4444-555555555555}";
constexpr char kC[] = "33333333222233334444555555555555";

// 2024-03-05 10:00:00 UTC: the certificates are made for it and the
// clock starts there.
constexpr std::time_t kNow = 1709632800;

// A certificate for a domain, issued by the test's root.
struct Leaf {
  std::string pem;
  std::string der;
  std::string key_pem;
};

// The plan lines under a tenant whose endpoint serves `now` and whose file
// holds `file_der`.
std::string PlanLines(const std::string& now, const std::string& file_der) {
  Result<CertificateFacts> file = DescribeCertificate(file_der);
  EXPECT_TRUE(file);
  return "  now:  " + now + "\n  next: " + (file ? CertificateLine(*file) : "") +
         "\n";
}

std::string LineOf(const std::string& der) {
  Result<CertificateFacts> facts = DescribeCertificate(der);
  EXPECT_TRUE(facts);
  return facts ? CertificateLine(*facts) : "";
}

// The certificate keys of the JSON Lines for `der`, made this week.
std::string CertificateKeys(const std::string& der, const std::string& cname) {
  Result<CertificateFacts> facts = DescribeCertificate(der);
  EXPECT_TRUE(facts);
  if (!facts) return "";
  return R"("subject":"CN=)" + cname + R"(","issuer":"CN=Sync Test Root",)" +
         R"("dns_names":[")" + cname + R"("],"serial":")" + facts->serial_hex +
         R"(","sha256":")" + facts->sha256_hex +
         R"(","not_before":"2024-03-05T09:00:00Z",)" +
         R"("not_after":"2024-06-03T10:00:00Z","days_left":90)";
}

struct Root {
  testing::TestKey key = testing::MakeECKey();
  testing::TestCert cert = testing::MakeCert(
      {.common_name = "Sync Test Root",
       .dns_names = {},
       .not_after = 3650 * testing::kTestDay,
       .ca = true},
      key.get(), nullptr, nullptr, kNow);
};

const Root& TheRoot() {
  static const Root root;
  return root;
}

Leaf MakeLeaf(const std::string& cname) {
  const testing::TestKey key = testing::MakeECKey();
  const testing::TestCert cert =
      testing::MakeCert({.common_name = cname, .dns_names = {cname}}, key.get(),
                        TheRoot().cert.get(), TheRoot().key.get(), kNow);
  return {testing::CertPEM(cert.get()), testing::CertDER(cert.get()),
          testing::KeyPEM(key.get())};
}

// Answers the top of every range, so that each wait is the longest the
// schedule allows, and records the ranges.
class HighestRandom : public Random {
 public:
  std::int64_t Between(std::int64_t low, std::int64_t high) override {
    asked.emplace_back(low, high);
    return high;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
};

// The JSON text of a PEM file: its line ends escaped, nothing else.
std::string JSONText(const std::string& pem) {
  std::string text;
  for (const char c : pem) {
    if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// The scripts of the tables reach into the fixture.
class SyncTest : public ::testing::Test {
 public:
  SyncTest() {
    X509_STORE_add_cert(roots_.get(), TheRoot().cert.get());
    fleet_.user = "admin@partner.test";
    fleet_.host_url = "https://entry.test";
  }

  void TearDown() override {
    for (const std::string& stream : {out_.str(), err_.str()}) {
      EXPECT_EQ(stream.find(kPassword), std::string::npos);
      EXPECT_EQ(stream.find(kToken), std::string::npos);
      EXPECT_EQ(stream.find(kSecondToken), std::string::npos);
    }
  }

  // Adds a tenant with its own certificate, written to files.
  const Leaf& AddCertTenant(const std::string& id, const std::string& cname) {
    leaves_.push_back(MakeLeaf(cname));
    const Leaf& leaf = leaves_.back();
    fleet_.tenants.push_back(
        {.id = id,
         .cname = cname,
         .cert = dir_.Write(cname + ".pem", leaf.pem),
         .key = dir_.Write(cname + ".key", leaf.key_pem),
         .line = static_cast<int>(fleet_.tenants.size()) * 5 + 3});
    return leaf;
  }

  void AddLetsEncryptTenant(const std::string& id, const std::string& cname) {
    FleetTenant tenant;
    tenant.id = id;
    tenant.cname = cname;
    tenant.letsencrypt = true;
    tenant.line = 20;
    fleet_.tenants.push_back(tenant);
  }

  void AnswerDiscovery() {
    client_.Answer(200,
                   R"({"login":"admin","server_url":"https://mc-dc1.test:8443"})");
  }
  void AnswerToken(const char* token = kToken) {
    client_.Answer(200, std::string(R"({"id_token":")") + token + R"("})");
  }
  // A probe's answer: `status` with the certificate `der` presented.
  void Serve(const std::string& der, int status = 200) {
    client_.Respond(Response{status, "", der, {der}});
  }
  void AnswerUpload(int status, std::string body = "",
                    std::string retry_after = "") {
    client_.Respond(Response{status, SecretString(body), "", {}, retry_after});
  }

  // a unchanged; b uploaded and served from the second check on; c
  // requested from Let's Encrypt and served from the first. Gives b's
  // leaf and the certificate its endpoint served before.
  std::pair<const Leaf*, std::string> ScriptChangesLiveInTwoRounds() {
    const Leaf& a = AddCertTenant(kA, "a.fleet.test");
    const Leaf& b = AddCertTenant(kB, "b.fleet.test");
    AddLetsEncryptTenant(kC, "c.fleet.test");
    const std::string old_b = MakeLeaf("b.fleet.test").der;
    const std::string issued_c = MakeLeaf("c.fleet.test").der;
    AnswerDiscovery();
    Serve(a.der);
    Serve(old_b);
    client_.FailWith("Could not connect to server");
    AnswerToken();
    AnswerUpload(204);
    AnswerUpload(200);
    // Round 1: c serves its new certificate, b still the old one.
    Serve(old_b);
    Serve(issued_c);
    // Round 2: b too.
    Serve(b.der);
    return {&b, old_b};
  }

  Result<int> Run(SyncOptions options = {}) {
    options.delay_seconds = 60;
    return syncFleet(client_, fleet_, options, console_, roots_.get(), random_);
  }

  // Each request as "METHOD URL", with the Host of a probe.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const Request& request : client_.requests) {
      std::string line = request.method + " " + request.url;
      if (!request.host.empty()) line += " Host:" + request.host;
      sent.push_back(line);
    }
    return sent;
  }

  std::vector<Request> Uploads() const {
    std::vector<Request> uploads;
    for (const Request& request : client_.requests) {
      if (request.method + " " + request.url == kUpload) {
        uploads.push_back(request);
      }
    }
    return uploads;
  }

  std::string UploadBody(const FleetTenant& tenant, const Leaf* leaf) const {
    return std::string(R"({"certificate":")") +
           (leaf ? JSONText(leaf->pem) : "") + R"(","key":")" +
           (leaf ? JSONText(leaf->key_pem) : "") + R"(","tenant_id":")" +
           tenant.id + R"(","cname":")" + tenant.cname +
           R"(","use_letsencrypt":)" + (leaf ? "false" : "true") + "}";
  }

  std::string Probe(const std::string& cname) const {
    return "GET https://branded-dc1.test:8443 Host:" + cname;
  }

  std::deque<Leaf> leaves_;
  Fleet fleet_;
  TempDir dir_;
  StorePtr roots_{X509_STORE_new()};
  ScriptedHTTPClient client_;
  ScriptedTerminal terminal_{std::string(kPassword) + "\r"};
  FakeClock clock_{std::chrono::system_clock::from_time_t(kNow)};
  std::ostringstream out_;
  std::ostringstream err_;
  Console console_{out_, err_, terminal_, clock_};
  HighestRandom random_;
};

TEST_F(SyncTest, NothingIsSentAndNoPasswordAskedWhenEveryEndpointServesItsFile) {
  const Leaf& a = AddCertTenant(kA, "a.fleet.test");
  const Leaf& b = AddCertTenant(kB, "b.fleet.test");
  AnswerDiscovery();
  Serve(a.der);
  // A status other than 200 does not matter: the certificate does.
  Serve(b.der, 404);

  Result<int> status = Run();

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out_.str(),
            "a.fleet.test (11111111-2222-3333-4444-555555555555): unchanged\n"
            "b.fleet.test ({22222222-2222-3333-4444-555555555555}): unchanged\n"
            "2 tenants: 2 unchanged, 0 changed, 0 failed\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Sent(), (std::vector<std::string>{kDiscovery, Probe("a.fleet.test"),
                                              Probe("b.fleet.test")}));
  EXPECT_EQ(terminal_.mode_changes, 0);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(SyncTest, DryRunReportsThePlanAndSendsNothing) {
  struct Case {
    std::string name;
    // Scripts the probes of b (a serves its file); may break b's files.
    std::function<void(SyncTest&, const Leaf& b)> arrange;
    int status;
    std::string b_line;
    std::string count;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"every tenant unchanged",
       [](SyncTest& t, const Leaf& b) { t.Serve(b.der); }, 0,
       "unchanged", "2 unchanged, 0 to change, 0 failed",
       {kDiscovery, "a", "b"}},
      {"an endpoint serves another certificate",
       [](SyncTest& t, const Leaf&) { t.Serve(MakeLeaf("b.fleet.test").der); },
       3, "upload pending", "1 unchanged, 1 to change, 0 failed",
       {kDiscovery, "a", "b"}},
      {"an endpoint cannot be reached",
       [](SyncTest& t, const Leaf&) {
         t.client_.FailWith("Could not connect to server");
       },
       3, "upload pending", "1 unchanged, 1 to change, 0 failed",
       {kDiscovery, "a", "b"}},
      // Its endpoint is probed while the files are read, but nothing is
      // planned for it.
      {"a file that check refuses",
       [](SyncTest& t, const Leaf& b) {
         t.Serve(b.der);
         std::filesystem::remove(t.fleet_.tenants[1].key);
       },
       1,
       "not sent: {key}: the file does not exist; check the path given to -key",
       "1 unchanged, 0 to change, 1 failed", {kDiscovery, "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTest& t = *this;
    t.fleet_.tenants.clear();
    t.client_ = ScriptedHTTPClient();
    t.out_.str("");
    const Leaf& a = AddCertTenant(kA, "a.fleet.test");
    const Leaf& b = AddCertTenant(kB, "b.fleet.test");
    AnswerDiscovery();
    Serve(a.der);
    c.arrange(t, b);

    Result<int> status = Run({.dry_run = true});

    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, c.status);
    std::string b_line = c.b_line;
    if (const auto at = b_line.find("{key}"); at != std::string::npos) {
      b_line.replace(at, 5, fleet_.tenants[1].key);
    }
    EXPECT_EQ(out_.str(),
              "a.fleet.test (11111111-2222-3333-4444-555555555555): unchanged\n"
              "b.fleet.test ({22222222-2222-3333-4444-555555555555}): " +
                  b_line + "\n2 tenants: " + c.count + "\n");
    std::vector<std::string> sent;
    for (const std::string& s : c.sent) {
      sent.push_back(s == "a" || s == "b" ? Probe(s + ".fleet.test") : s);
    }
    EXPECT_EQ(Sent(), sent);
    EXPECT_EQ(terminal_.mode_changes, 0);
  }
}

TEST_F(SyncTest, UploadsWhatDiffersAndVerifiesTenantsThatGoLiveInDifferentRounds) {
  const auto [b_ptr, old_b] = ScriptChangesLiveInTwoRounds();
  const Leaf& b = *b_ptr;

  // c's new certificate comes from a root this machine trusts.
  testing::ScopedTrust trust(
      dir_.Write("roots.pem", testing::CertPEM(TheRoot().cert.get())));
  Result<int> status = Run({.retries = 2});

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out_.str(),
            std::string(kPrompt) +
                "waiting for 2 tenants to serve the change\n"
                "check 1 of 3: 1 served, 1 pending\n"
                "check 2 of 3: 1 served, 0 pending\n"
                "a.fleet.test (11111111-2222-3333-4444-555555555555): unchanged\n"
                "b.fleet.test ({22222222-2222-3333-4444-555555555555}): "
                "certificate uploaded, served\n"
                "c.fleet.test (33333333222233334444555555555555): Let's "
                "Encrypt certificate requested, served\n"
                "3 tenants: 1 unchanged, 2 changed, 0 failed\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                kDiscovery, Probe("a.fleet.test"), Probe("b.fleet.test"),
                Probe("c.fleet.test"), kTokenRequest, kUpload, kUpload,
                Probe("b.fleet.test"), Probe("c.fleet.test"),
                Probe("b.fleet.test")}));
  const std::vector<Request> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, UploadBody(fleet_.tenants[1], &b));
  EXPECT_EQ(uploads[1].body, UploadBody(fleet_.tenants[2], nullptr));
  for (const Request& upload : uploads) {
    EXPECT_EQ(upload.headers,
              (Headers{{"Content-Type", "application/json; charset=utf-8"},
                       {"Authorization",
                        SecretString(std::string("Bearer ") + kToken)}}));
  }
  EXPECT_EQ(clock_.sleeps, (std::vector<seconds>{seconds(60), seconds(60)}));
  EXPECT_EQ(terminal_.mode_changes, 1);
}

// A fleet is looked at a part at a time: what is to change in every part
// is sent together once the whole fleet has been looked at, and the report
// keeps the fleet's order.
TEST_F(SyncTest, AFleetOfManyPartsIsSentTogetherAndReportedInItsOrder) {
  constexpr int kTenants = 1100;
  // In the first part, the second and the third (of 512 tenants each).
  const std::set<int> changed = {3, 600, 1050};
  std::map<int, const Leaf*> uploaded;
  AnswerDiscovery();
  for (int n = 1; n <= kTenants; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
    char cname[32];
    std::snprintf(cname, sizeof cname, "t%04d.fleet.test", n);
    const Leaf& leaf = AddCertTenant(id, cname);
    if (changed.contains(n)) {
      uploaded[n] = &leaf;
      Serve(MakeLeaf(cname).der);
    } else {
      Serve(leaf.der);
    }
  }
  AnswerToken();
  for (std::size_t i = 0; i < changed.size(); ++i) AnswerUpload(204);
  for (const int n : changed) Serve(uploaded[n]->der);

  Result<int> status = Run();

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  std::string report = std::string(kPrompt) +
                       "waiting for 3 tenants to serve the change\n"
                       "check 1 of 11: 3 served, 0 pending\n";
  for (int n = 1; n <= kTenants; ++n) {
    const FleetTenant& tenant = fleet_.tenants[n - 1];
    report +=
        tenant.cname + " (" + tenant.id + "): " +
        (changed.contains(n) ? "certificate uploaded, served" : "unchanged") +
        "\n";
  }
  report += "1100 tenants: 1097 unchanged, 3 changed, 0 failed\n";
  EXPECT_EQ(out_.str(), report);
  std::vector<std::string> sent = {kDiscovery};
  for (const FleetTenant& tenant : fleet_.tenants) {
    sent.push_back(Probe(tenant.cname));
  }
  sent.push_back(kTokenRequest);
  sent.insert(sent.end(), changed.size(), kUpload);
  for (const int n : changed)
    sent.push_back(Probe(fleet_.tenants[n - 1].cname));
  EXPECT_EQ(Sent(), sent);
  const std::vector<Request> uploads = Uploads();
  ASSERT_EQ(uploads.size(), changed.size());
  std::size_t i = 0;
  for (const int n : changed) {
    EXPECT_EQ(uploads[i++].body,
              UploadBody(fleet_.tenants[n - 1], uploaded[n]));
  }
}

// A dry run of a fleet of several parts reports each tenant as a run of
// that tenant alone does, in text and in JSON Lines with the plan; the
// revocation list that the parts' certificates name is fetched once.
TEST_F(SyncTest, ADryRunOfManyPartsReportsEachTenantAsItsRunAloneDoes) {
  testing::ScopedTrust trust(
      dir_.Write("roots.pem", testing::CertPEM(TheRoot().cert.get())));
  constexpr int kTenants = 1100;
  // What sync looks at at once with -parallel 16.
  constexpr int kPart = 512;
  const std::string list_url = "http://crl.fleet.test/root.crl";
  const auto make = [&](const std::string& cname, bool listed) {
    testing::CertSpec spec;
    spec.common_name = cname;
    spec.dns_names = {cname};
    if (listed) spec.crl_urls = {list_url};
    const testing::TestKey key = testing::MakeECKey();
    testing::TestCert cert = testing::MakeCert(
        spec, key.get(), TheRoot().cert.get(), TheRoot().key.get(), kNow);
    return std::pair{std::move(cert), testing::KeyPEM(key.get())};
  };
  // Every thirteenth tenant is Let's Encrypt's; every fourth endpoint
  // serves another certificate than the file's, every seventh cannot be
  // reached; every eleventh tenant's key file is missing; every third
  // certificate names the list, which revokes two served ones.
  struct Member {
    FleetTenant tenant;
    std::string served_der;
  };
  std::vector<Member> members;
  std::vector<testing::TestCert> revoked;
  for (int n = 1; n <= kTenants; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
    char cname[32];
    std::snprintf(cname, sizeof cname, "t%04d.fleet.test", n);
    Member& member = members.emplace_back();
    member.tenant.id = id;
    member.tenant.cname = cname;
    member.tenant.line = 5 * n;
    auto [leaf, key_pem] = make(cname, n % 3 == 0);
    if (n % 13 == 0) {
      member.tenant.letsencrypt = true;
    } else {
      member.tenant.cert =
          dir_.Write(std::string(cname) + ".pem", testing::CertPEM(leaf.get()));
      member.tenant.key =
          n % 11 == 0 ? dir_.path().string() + "/missing.key"
                      : dir_.Write(std::string(cname) + ".key", key_pem);
    }
    if (n % 4 == 0 && n % 13 != 0) leaf = make(cname, n % 3 == 0).first;
    member.served_der = testing::CertDER(leaf.get());
    if (n == 9 || n == 603) revoked.push_back(std::move(leaf));
  }
  std::vector<std::pair<X509*, std::time_t>> entries;
  for (const testing::TestCert& cert : revoked) {
    entries.emplace_back(cert.get(), kNow - 3600);
  }
  const std::string list =
      testing::MakeCRL(TheRoot().cert.get(), TheRoot().key.get(), entries,
                       kNow - 7200, kNow + 86400);

  // Runs the tenants `numbers`: each part's probes, then the list once.
  const auto run = [&](const std::vector<int>& numbers, SyncOptions options) {
    fleet_.tenants.clear();
    client_ = ScriptedHTTPClient();
    out_.str("");
    err_.str("");
    AnswerDiscovery();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const Member& member = members[numbers[i] - 1];
      fleet_.tenants.push_back(member.tenant);
      if (numbers[i] % 7 == 0) {
        client_.FailWith("Could not connect to server");
      } else {
        Serve(member.served_der);
      }
      if (i + 1 == std::min<std::size_t>(kPart, numbers.size())) {
        client_.Answer(200, list);
      }
    }
    const Result<int> status = Run(options);
    EXPECT_TRUE(status) << status.error().message();
    int fetched = 0;
    for (const Request& request : client_.requests) {
      fetched += request.url == list_url;
    }
    return fetched;
  };
  std::vector<int> all;
  for (int n = 1; n <= kTenants; ++n) all.push_back(n);
  const SyncOptions modes[] = {{.dry_run = true, .plan = true},
                               {.dry_run = true, .json = true, .plan = true}};
  for (const SyncOptions& mode : modes) {
    SCOPED_TRACE(mode.json ? "JSON Lines" : "text");
    std::string expected;
    int unchanged = 0, to_change = 0, failed = 0;
    for (const int n : all) {
      run({n}, mode);
      std::string lines = out_.str();
      const std::string log = mode.json ? err_.str() : lines;
      const std::size_t at = log.rfind("1 tenant: ");
      ASSERT_NE(at, std::string::npos) << log;
      int u = 0, c = 0, f = 0;
      ASSERT_EQ(std::sscanf(log.c_str() + at,
                            "1 tenant: %d unchanged, %d to change, %d failed",
                            &u, &c, &f),
                3)
          << log;
      unchanged += u;
      to_change += c;
      failed += f;
      if (!mode.json) lines.erase(at);
      expected += lines;
    }
    const std::string closing = "1100 tenants: " + std::to_string(unchanged) +
                                " unchanged, " + std::to_string(to_change) +
                                " to change, " + std::to_string(failed) +
                                " failed\n";
    // The tenants alone show every outcome, a revoked file among them.
    EXPECT_GT(unchanged, 0);
    EXPECT_GT(to_change, 0);
    EXPECT_GT(failed, 0);
    EXPECT_NE(expected.find(mode.json ? "file-revoked" : ") was revoked on "),
              std::string::npos);
    EXPECT_EQ(run(all, mode), 1);
    EXPECT_EQ(out_.str(), mode.json ? expected : expected + closing);
    if (mode.json) {
      EXPECT_EQ(err_.str(), closing);
    }
  }
}

TEST_F(SyncTest, TransientFailuresAreRetriedOthersFailTheTenant) {
  // The answers to b's certificate requests and sign-ins after the first.
  using Script = std::function<void(SyncTest&)>;
  struct Case {
    std::string name;
    Script answers;
    std::vector<seconds> sleeps;
    std::string log;
    std::string report;
    int status;
    std::vector<std::string> bearer_tokens;
  };
  const std::string b = "b.fleet.test ({22222222-2222-3333-4444-555555555555})";
  const std::string refusal =
      R"({"domain":"branding","code":"bad_certificate","message":"certificate does not match key"})";
  const std::string expired =
      R"({"domain":"idp","code":"unauthorized","message":"token expired"})";
  const std::vector<Case> cases = {
      {"503 twice, then accepted",
       [](SyncTest& t) {
         t.AnswerUpload(503);
         t.AnswerUpload(503);
         t.AnswerUpload(204);
       },
       {seconds(1), seconds(2)},
       b + ": attempt 1 of 5 answered 503; next attempt in 1 s\n" + b +
           ": attempt 2 of 5 answered 503; next attempt in 2 s\n",
       "certificate uploaded, not verified", 0, {kToken, kToken, kToken}},
      {"connection reset, then accepted",
       [](SyncTest& t) {
         t.client_.FailWith("Recv failure: Connection reset by peer");
         t.AnswerUpload(200);
       },
       {seconds(1)},
       b + ": attempt 1 of 5 failed: Recv failure: Connection reset by peer; "
           "next attempt in 1 s\n",
       "certificate uploaded, not verified", 0, {kToken, kToken}},
      {"429 with Retry-After in seconds",
       [](SyncTest& t) {
         t.AnswerUpload(429, "", "7");
         t.AnswerUpload(204);
       },
       {seconds(7)},
       b + ": attempt 1 of 5 answered 429; next attempt in 7 s\n",
       "certificate uploaded, not verified", 0, {kToken, kToken}},
      {"429 with Retry-After as a date",
       [](SyncTest& t) {
         t.AnswerUpload(429, "", "Tue, 05 Mar 2024 10:01:30 GMT");
         t.AnswerUpload(204);
       },
       {seconds(90)},
       b + ": attempt 1 of 5 answered 429; next attempt in 90 s\n",
       "certificate uploaded, not verified", 0, {kToken, kToken}},
      {"Retry-After beyond five minutes",
       [](SyncTest& t) {
         t.AnswerUpload(503, "", "86400");
         t.AnswerUpload(204);
       },
       {seconds(300)},
       b + ": attempt 1 of 5 answered 503; next attempt in 300 s\n",
       "certificate uploaded, not verified", 0, {kToken, kToken}},
      {"400 is not retried",
       [refusal](SyncTest& t) { t.AnswerUpload(400, refusal); },
       {},
       "",
       "upload failed: failed to set certificate: failed to make request: "
       "[{Domain:branding Code:bad_certificate Message:certificate does not "
       "match key}]",
       1, {kToken}},
      {"five attempts at most",
       [](SyncTest& t) {
         for (int i = 0; i < 5; ++i) t.AnswerUpload(503, "busy\n");
       },
       {seconds(1), seconds(2), seconds(4), seconds(8)},
       b + ": attempt 1 of 5 answered 503; next attempt in 1 s\n" + b +
           ": attempt 2 of 5 answered 503; next attempt in 2 s\n" + b +
           ": attempt 3 of 5 answered 503; next attempt in 4 s\n" + b +
           ": attempt 4 of 5 answered 503; next attempt in 8 s\n" + b +
           ": attempt 5 of 5 answered 503; no attempts left\n"
           "busy\n",
       "upload failed after 5 attempts: failed to set certificate: failed to "
       "make request",
       1, {kToken, kToken, kToken, kToken, kToken}},
      {"401 once: a new token and one more try",
       [expired](SyncTest& t) {
         t.AnswerUpload(401, expired);
         t.AnswerToken(kSecondToken);
         t.AnswerUpload(204);
       },
       {},
       b + ": attempt 1 of 5 answered 401; signing in again\n",
       "certificate uploaded, not verified", 0, {kToken, kSecondToken}},
      {"401 again with the new token",
       [expired](SyncTest& t) {
         t.AnswerUpload(401, expired);
         t.AnswerToken(kSecondToken);
         t.AnswerUpload(401, expired);
       },
       {},
       b + ": attempt 1 of 5 answered 401; signing in again\n",
       "upload failed after 2 attempts: failed to set certificate: failed to "
       "make request: [{Domain:idp Code:unauthorized Message:token expired}]",
       1, {kToken, kSecondToken}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet_.tenants.clear();
    client_ = ScriptedHTTPClient();
    clock_ = FakeClock(std::chrono::system_clock::from_time_t(kNow));
    terminal_ = ScriptedTerminal(std::string(kPassword) + "\r");
    out_.str("");
    const Leaf& a = AddCertTenant(kA, "a.fleet.test");
    const Leaf& leaf_b = AddCertTenant(kB, "b.fleet.test");
    AnswerDiscovery();
    Serve(a.der);
    Serve(MakeLeaf("b.fleet.test").der);
    AnswerToken();
    c.answers(*this);

    Result<int> status = Run({.verify_success = false});

    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, c.status);
    const bool failed = c.status != 0;
    EXPECT_EQ(out_.str(),
              std::string(kPrompt) + c.log +
                  "a.fleet.test (11111111-2222-3333-4444-555555555555): "
                  "unchanged\n" +
                  b + ": " + c.report + "\n2 tenants: 1 unchanged, " +
                  (failed ? "0 changed, 1 failed\n" : "1 changed, 0 failed\n"));
    EXPECT_EQ(clock_.sleeps, c.sleeps);
    std::vector<std::string> tokens;
    for (const Request& upload : Uploads()) {
      EXPECT_EQ(upload.body, UploadBody(fleet_.tenants[1], &leaf_b));
      ASSERT_EQ(upload.headers.size(), 2u);
      tokens.push_back(
          std::string(upload.headers[1].second).substr(sizeof("Bearer ") - 1));
    }
    EXPECT_EQ(tokens, c.bearer_tokens);
    // The password is asked for once, also when a new token is needed.
    EXPECT_EQ(terminal_.mode_changes, 1);
  }
}

// `hostile` as a line shows it between `before` and `after`, which are
// plain: inside its quotes when it is quoted.
std::string ShownWithin(const std::string& before,
                        const testing::HostileText& hostile,
                        const std::string& after) {
  const std::string& shown = hostile.shown;
  if (shown.front() != '"') return before + shown + after;
  return "\"" + before + shown.substr(1, shown.size() - 2) + after + "\"";
}

// `text` as a JSON string: quotes, backslashes and controls escaped, every
// other byte as it is (a service may send bytes that are not UTF-8).
std::string JSONString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      json += escape;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

// A fleet file's cnames, ids and paths reach the report: each is quoted
// when it holds anything but printable ASCII, so that no line of the
// report can steer the terminal or pass for another.
TEST_F(SyncTest, TheReportQuotesWhatTheFleetFileSays) {
  // A 38-character id whose outer characters are not examined.
  const std::string id =
      "\x1b"
      "11111111-2222-3333-4444-555555555555"
      "\a";
  const std::string shown_id =
      R"("\x1b11111111-2222-3333-4444-555555555555\a")";
  for (const testing::HostileText& hostile : testing::HostileTexts()) {
    SCOPED_TRACE(hostile.what);
    fleet_.tenants.clear();
    client_ = ScriptedHTTPClient();
    out_.str("");
    err_.str("");
    AddLetsEncryptTenant(id, hostile.text);
    // A tenant whose files are named from outside, its key missing, where
    // the file system can hold such a name (Windows' refuses controls and
    // quotes, and its folders' backslashes would be escaped in a quoted
    // path).
    const bool files_named = !kWindows || hostile.shown.front() != '"';
    const Leaf leaf = MakeLeaf("f.fleet.test");
    const std::string key = dir_.path().string() + "/" + hostile.text + ".key";
    if (files_named) {
      fleet_.tenants.push_back(
          {.id = kB,
           .cname = "f.fleet.test",
           .cert = dir_.Write(hostile.text + ".pem", leaf.pem),
           .key = key,
           .line = 9});
    }
    AnswerDiscovery();
    client_.FailWith("Could not connect to server");
    if (files_named) Serve(leaf.der);

    Result<int> status = Run({.dry_run = true});

    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, files_named ? 1 : 3);
    EXPECT_EQ(out_.str(),
              hostile.shown + " (" + shown_id +
                  "): Let's Encrypt request pending\n" +
                  (files_named
                       ? "f.fleet.test ({22222222-2222-3333-4444-555555555555}"
                         "): not sent: " +
                             ShownWithin(dir_.path().string() + "/", hostile,
                                         ".key") +
                             ": the file does not exist; check the path given "
                             "to -key\n"
                             "2 tenants: 0 unchanged, 1 to change, 1 failed\n"
                       : "1 tenant: 0 unchanged, 1 to change, 0 failed\n"));
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(testing::RawControl(out_.str()), "");
  }
}

// The service's words in a refusal are quoted when they hold anything but
// printable ASCII, and a body shown stands on a line of its own.
TEST_F(SyncTest, TheServicesWordsAreQuotedOnLinesOfTheirOwn) {
  const std::string b = "b.fleet.test ({22222222-2222-3333-4444-555555555555})";
  const std::string tally = "\n1 tenant: 0 unchanged, 0 changed, 1 failed\n";
  for (const testing::HostileText& hostile : testing::HostileTexts()) {
    SCOPED_TRACE(hostile.what);
    struct Case {
      const char* name;
      // Answers the sign-in and the certificate request.
      std::function<void(SyncTest&)> answer;
      // The whole output when the run ends with a report; else how the
      // output starts.
      std::string output;
      bool reports;
    };
    const Case cases[] = {
        {"the message of a 400",
         [&](SyncTest& t) {
           t.AnswerToken();
           t.AnswerUpload(400,
                          R"({"domain":"branding","code":"bad_certificate",)"
                          R"("message":)" +
                              JSONString(hostile.text) + "}");
         },
         std::string(kPrompt) + b +
             ": upload failed: failed to set certificate: failed to make "
             "request: [{Domain:branding Code:bad_certificate Message:" +
             hostile.ShownFromJSON() + "}]" + tally,
         true},
        {"the body of a 409",
         [&](SyncTest& t) {
           t.AnswerToken();
           t.AnswerUpload(409, hostile.text);
         },
         std::string(kPrompt) + hostile.ShownAsBody() + "\n" + b +
             ": upload failed: failed to set certificate: failed to make "
             "request" +
             tally,
         true},
        {"the body of a refused sign-in",
         [&](SyncTest& t) { t.client_.Answer(401, hostile.text); },
         std::string(kPrompt) + hostile.ShownAsBody() + "\n", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fleet_.tenants.clear();
      client_ = ScriptedHTTPClient();
      terminal_ = ScriptedTerminal(std::string(kPassword) + "\r");
      out_.str("");
      err_.str("");
      AddCertTenant(kB, "b.fleet.test");
      AnswerDiscovery();
      Serve(MakeLeaf("b.fleet.test").der);
      c.answer(*this);

      Result<int> status = Run({.verify_success = false});

      if (c.reports) {
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(out_.str(), c.output);
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "failed to login");
        EXPECT_EQ(out_.str().substr(0, c.output.size()), c.output);
      }
      EXPECT_EQ(testing::RawControl(out_.str()), "");
      EXPECT_EQ(testing::RawControl(err_.str()), "");
    }
  }
}

TEST_F(SyncTest, TenantsNotServedAfterTheLastRoundFail) {
  AddCertTenant(kA, "a.fleet.test");
  const std::string old_a = MakeLeaf("a.fleet.test").der;
  AnswerDiscovery();
  Serve(old_a);
  AnswerToken();
  AnswerUpload(204);
  Serve(old_a);
  client_.Respond(Response{503, {}});

  Result<int> status = Run({.retries = 1});

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(out_.str(),
            std::string(kPrompt) +
                "waiting for 1 tenant to serve the change\n"
                "check 1 of 2: 0 served, 1 pending\n"
                "check 2 of 2: 0 served, 1 pending\n"
                "a.fleet.test (11111111-2222-3333-4444-555555555555): "
                "certificate uploaded, not served after 2 checks: answered "
                "503\n"
                "1 tenant: 0 unchanged, 0 changed, 1 failed\n");
}

TEST_F(SyncTest, OnATerminalACountdownShowsTheRoundAndWhatIsPending) {
  const Leaf& a = AddCertTenant(kA, "a.fleet.test");
  const Leaf& b = AddCertTenant(kB, "b.fleet.test");
  const std::string old = MakeLeaf("a.fleet.test").der;
  AnswerDiscovery();
  Serve(old);
  Serve(old);
  AnswerToken();
  AnswerUpload(204);
  AnswerUpload(204);
  Serve(a.der);
  Serve(old);
  Serve(b.der);
  console_.err_is_terminal = true;

  Result<int> status = syncFleet(
      client_, fleet_, {.retries = 1, .delay_seconds = 2}, console_,
      roots_.get(), random_);

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  const std::string erase = "\r" + std::string(42, ' ') + "\r";
  EXPECT_EQ(err_.str(),
            "\rnext check in 2 s, round 1 of 2, 2 pending"
            "\rnext check in 1 s, round 1 of 2, 2 pending" +
                erase +
                "\rnext check in 2 s, round 2 of 2, 1 pending"
                "\rnext check in 1 s, round 2 of 2, 1 pending" +
                erase);
  EXPECT_EQ(clock_.sleeps, std::vector<seconds>(4, seconds(1)));
}

TEST_F(SyncTest, JSONLinesGiveOneObjectPerTenantAndLogToStandardError) {
  const Leaf& a = AddCertTenant(kA, "a.fleet.test");
  AddCertTenant(kB, "b.fleet.test");
  std::filesystem::remove(fleet_.tenants[1].key);
  AddCertTenant(kC, "c.fleet.test");
  AnswerDiscovery();
  Serve(a.der);
  Serve(a.der);  // b's endpoint: its files fail before it counts
  client_.FailWith("Could not connect to server");
  AnswerToken();
  AnswerUpload(503, "", "3");
  AnswerUpload(403, R"({"domain":"branding","code":"forbidden","message":"branding is off"})");

  Result<int> status = Run({.verify_success = false, .json = true});

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 1);
  // A Windows path's backslashes are escaped in JSON text.
  std::string key_b;
  for (const char c : fleet_.tenants[1].key) {
    key_b += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  EXPECT_EQ(
      out_.str(),
      R"({"tenant_id":"11111111-2222-3333-4444-555555555555","cname":"a.fleet.test","action":"unchanged","result":"ok","attempts":0,"findings":[]})"
      "\n"
      R"({"tenant_id":"{22222222-2222-3333-4444-555555555555}","cname":"b.fleet.test","action":"none","result":"failed","attempts":0,"findings":[{"severity":"error","code":"file-unreadable","message":")" +
          key_b +
          R"(: the file does not exist; check the path given to -key"}]})"
          "\n"
          R"({"tenant_id":"33333333222233334444555555555555","cname":"c.fleet.test","action":"upload","result":"failed","attempts":2,"findings":[{"severity":"error","code":"upload-failed","message":"failed to set certificate: failed to make request: [{Domain:branding Code:forbidden Message:branding is off}]"}]})"
          "\n");
  EXPECT_EQ(err_.str(),
            std::string(kPrompt) +
                "c.fleet.test (33333333222233334444555555555555): attempt 1 of "
                "5 answered 503; next attempt in 3 s\n"
                "3 tenants: 1 unchanged, 0 changed, 2 failed\n");
}

// -plan: the lines under a changed tenant name the certificate served
// before the change and the one the file holds.
TEST_F(SyncTest, WithPlanEachChangedTenantShowsWhatIsServedAndWhatWillBe) {
  const auto [b_ptr, old_b] = ScriptChangesLiveInTwoRounds();
  const Leaf& b = *b_ptr;

  // c's new certificate comes from a root this machine trusts.
  testing::ScopedTrust trust(
      dir_.Write("roots.pem", testing::CertPEM(TheRoot().cert.get())));
  Result<int> status = Run({.plan = true, .retries = 2});

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out_.str(),
            std::string(kPrompt) +
                "waiting for 2 tenants to serve the change\n"
                "check 1 of 3: 1 served, 1 pending\n"
                "check 2 of 3: 1 served, 0 pending\n"
                "a.fleet.test (11111111-2222-3333-4444-555555555555): unchanged\n"
                "b.fleet.test ({22222222-2222-3333-4444-555555555555}): "
                "certificate uploaded, served\n" +
                PlanLines(LineOf(old_b), b.der) +
                "c.fleet.test (33333333222233334444555555555555): Let's "
                "Encrypt certificate requested, served\n"
                "  now:  unreachable\n"
                "  next: a certificate that Let's Encrypt issues\n"
                "3 tenants: 1 unchanged, 2 changed, 0 failed\n");
  EXPECT_EQ(err_.str(), "");
}

// -plan in JSON Lines: "served" as status gives it, "file" the same keys
// for the file's first certificate.
TEST_F(SyncTest, WithPlanJSONLinesCarryTheServedAndTheFileCertificate) {
  const Leaf& a = AddCertTenant(kA, "a.fleet.test");
  AddCertTenant(kB, "b.fleet.test");
  std::filesystem::remove(fleet_.tenants[1].key);
  const Leaf& leaf_c = AddCertTenant(kC, "c.fleet.test");
  AnswerDiscovery();
  Serve(a.der);
  Serve(a.der);  // b's endpoint: its files fail before it counts
  client_.FailWith("Could not connect to server");
  AnswerToken();
  AnswerUpload(503, "", "3");
  AnswerUpload(403, R"({"domain":"branding","code":"forbidden","message":"branding is off"})");

  Result<int> status = Run({.verify_success = false, .json = true, .plan = true});

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 1);
  // A Windows path's backslashes are escaped in JSON text.
  std::string key_b;
  for (const char c : fleet_.tenants[1].key) {
    key_b += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  EXPECT_EQ(
      out_.str(),
      R"({"tenant_id":"11111111-2222-3333-4444-555555555555","cname":"a.fleet.test","action":"unchanged","result":"ok","attempts":0,"findings":[],"served":{"status":200,)" +
          CertificateKeys(a.der, "a.fleet.test") +
          R"(,"matches_file":true},"file":{)" +
          CertificateKeys(a.der, "a.fleet.test") + "}}\n" +
      R"({"tenant_id":"{22222222-2222-3333-4444-555555555555}","cname":"b.fleet.test","action":"none","result":"failed","attempts":0,"findings":[{"severity":"error","code":"file-unreadable","message":")" +
          key_b +
          R"(: the file does not exist; check the path given to -key"}],"served":{"status":200,)" +
          CertificateKeys(a.der, "a.fleet.test") +
          R"(,"matches_file":null},"file":null})"
          "\n"
          R"({"tenant_id":"33333333222233334444555555555555","cname":"c.fleet.test","action":"upload","result":"failed","attempts":2,"findings":[{"severity":"error","code":"upload-failed","message":"failed to set certificate: failed to make request: [{Domain:branding Code:forbidden Message:branding is off}]"}],"served":null,"file":{)" +
          CertificateKeys(leaf_c.der, "c.fleet.test") + "}}\n");
  EXPECT_EQ(err_.str(),
            std::string(kPrompt) +
                "c.fleet.test (33333333222233334444555555555555): attempt 1 of "
                "5 answered 503; next attempt in 3 s\n"
                "3 tenants: 1 unchanged, 0 changed, 2 failed\n");
}

// The pace of certificate requests, for three Let's Encrypt tenants sent
// one at a time: which tenant each upload was for, and the clock's waits.
class SyncPaceTest : public SyncTest {
 protected:
  void Paced(std::optional<SendRate> rate, const std::vector<int>& answers) {
    AddLetsEncryptTenant(kA, "a.fleet.test");
    AddLetsEncryptTenant(kB, "b.fleet.test");
    AddLetsEncryptTenant(kC, "c.fleet.test");
    AnswerDiscovery();
    for (int i = 0; i < 3; ++i) client_.FailWith("Could not connect to server");
    AnswerToken();
    for (int status : answers) {
      AnswerUpload(status, status == 429 ? "slow down" : "",
                   status == 429 ? "7" : "");
    }
    Result<int> status =
        Run({.parallel = 1, .verify_success = false, .rate = rate});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << out_.str();
  }

  std::string UploadedFor() const {
    std::string cnames;
    for (const Request& upload : Uploads()) {
      const std::string_view body(upload.body);
      cnames += body.substr(body.find(R"("cname":")") + 9, 1);
    }
    return cnames;
  }
};

TEST_F(SyncPaceTest, RateHoldsBackWhatItsBucketHasNoTokenFor) {
  Paced(SendRate{2, std::chrono::minutes(1)}, {204, 204, 204});
  EXPECT_EQ(UploadedFor(), "abc");
  // The third waits until the first token comes back, a minute on.
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::seconds>{
                               std::chrono::seconds(60)});
}

// The service limits the whole account: b and c, which had not left when
// a got its 429, wait its Retry-After as a does.
TEST_F(SyncPaceTest, A429HoldsEveryRequestThatHasNotLeft) {
  Paced(std::nullopt, {429, 204, 204, 204});
  EXPECT_EQ(UploadedFor(), "aabc");
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::seconds>{
                               std::chrono::seconds(7)});
}

TEST_F(SyncTest, FailedDiscoveryEndsTheRunBeforeAnyProbe) {
  AddCertTenant(kA, "a.fleet.test");
  client_.Answer(404);

  Result<int> status = Run();

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "get hostURL status was: 404");
  EXPECT_EQ(Sent(), std::vector<std::string>{kDiscovery});
  EXPECT_EQ(out_.str(), "");
}

TEST(SyncPlanTest, EachTenantGetsThePlanItsEndpointCallsFor) {
  const std::chrono::system_clock::time_point now =
      std::chrono::system_clock::from_time_t(kNow);
  const Leaf file = MakeLeaf("a.fleet.test");
  const Leaf other = MakeLeaf("a.fleet.test");
  const auto served = [&](const std::string& der, int days_left = 60) {
    ProbeResult probe;
    probe.status = 200;
    ServedCertificate leaf;
    leaf.sha256_hex = SHA256Hex(der);
    leaf.not_before = now - std::chrono::hours(1);
    leaf.not_after = now + std::chrono::days(days_left);
    probe.leaf = leaf;
    return probe;
  };
  ProbeResult unreachable;
  unreachable.unreachable = "Could not connect to server";
  ProbeResult no_leaf;
  no_leaf.status = 200;
  ProbeResult untrusted = served(other.der);
  untrusted.untrusted = "self-signed certificate";
  ProbeResult not_found = served(file.der);
  not_found.status = 404;

  const FleetTenant cert{.id = kA, .cname = "a.fleet.test", .cert = "a.pem",
                         .key = "a.key"};
  FleetTenant letsencrypt = cert;
  letsencrypt.cert = letsencrypt.key = "";
  letsencrypt.letsencrypt = true;
  TenantFiles good;
  good.leaf_der = file.der;
  good.leaf_sha256 = SHA256Hex(file.der);
  TenantFiles rejected;
  rejected.findings = {{Finding::Severity::kError, "check-failed", "bad"}};
  TenantFiles warned = good;
  warned.findings = {{Finding::Severity::kWarning, "", "expires soon"}};

  struct Case {
    std::string name;
    const FleetTenant& tenant;
    ProbeResult probe;
    const TenantFiles& files;
    SyncAction action;
  };
  const std::vector<Case> cases = {
      {"file's leaf served", cert, served(file.der), good,
       SyncAction::kUnchanged},
      {"file's leaf served with another status", cert, not_found, good,
       SyncAction::kUnchanged},
      {"warnings do not stop it", cert, served(other.der), warned,
       SyncAction::kUpload},
      {"another leaf served", cert, served(other.der), good,
       SyncAction::kUpload},
      {"unreachable", cert, unreachable, good, SyncAction::kUpload},
      {"no certificate shown", cert, no_leaf, good, SyncAction::kUpload},
      {"files refused", cert, served(file.der), rejected, SyncAction::kNone},
      {"trusted and valid", letsencrypt, served(other.der), rejected,
       SyncAction::kUnchanged},
      {"untrusted", letsencrypt, untrusted, good, SyncAction::kRequest},
      {"expired", letsencrypt, served(other.der, -1), good,
       SyncAction::kRequest},
      {"unreachable Let's Encrypt", letsencrypt, unreachable, good,
       SyncAction::kRequest},
      {"no certificate for Let's Encrypt", letsencrypt, no_leaf, good,
       SyncAction::kRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ActionName(PlanTenant(c.tenant, c.probe, c.files, now)),
              ActionName(c.action));
  }
}

TEST(SyncPlanTest, TenantFilesAreCheckedAsCheckDoes) {
  const Leaf a = MakeLeaf("a.fleet.test");
  const Leaf other = MakeLeaf("a.fleet.test");
  TempDir dir;
  StorePtr roots(X509_STORE_new());
  X509_STORE_add_cert(roots.get(), TheRoot().cert.get());
  const std::chrono::system_clock::time_point now =
      std::chrono::system_clock::from_time_t(kNow);
  const std::string cert = dir.Write("a.pem", a.pem);
  const std::string key = dir.Write("a.key", a.key_pem);
  const std::string other_key = dir.Write("other.key", other.key_pem);
  const std::string missing = (dir.path() / "missing.pem").string();

  TenantFiles good = ReadTenantFiles(
      {.id = kA, .cname = "a.fleet.test", .cert = cert, .key = key}, roots.get(),
      now);
  EXPECT_EQ(good.findings, std::vector<Finding>{});
  EXPECT_EQ(good.leaf_der, a.der);
  EXPECT_EQ(good.leaf_sha256, SHA256Hex(a.der));
  EXPECT_EQ(good.certificate, a.pem);
  EXPECT_EQ(std::string(good.key), a.key_pem);

  TenantFiles unreadable = ReadTenantFiles(
      {.id = kA, .cname = "a.fleet.test", .cert = missing, .key = key},
      roots.get(), now);
  ASSERT_FALSE(unreadable.findings.empty());
  EXPECT_EQ(unreadable.findings.front(),
            (Finding{Finding::Severity::kError, "file-unreadable",
                     missing + ": the file does not exist; check the path "
                               "given to -cert"}));
  EXPECT_EQ(unreadable.leaf_der, "");
  EXPECT_EQ(unreadable.leaf_sha256, "");

  TenantFiles mismatched = ReadTenantFiles(
      {.id = kA, .cname = "a.fleet.test", .cert = cert, .key = other_key},
      roots.get(), now);
  ASSERT_FALSE(mismatched.findings.empty());
  for (const Finding& finding : mismatched.findings) {
    SCOPED_TRACE(finding.message);
    EXPECT_EQ(finding.code, "check-failed");
  }
  EXPECT_TRUE(HasError(mismatched.findings));

  TenantFiles wrong_name = ReadTenantFiles(
      {.id = kA, .cname = "b.fleet.test", .cert = cert, .key = key},
      roots.get(), now);
  EXPECT_TRUE(HasError(wrong_name.findings));
}

}  // namespace
}  // namespace ossimar
