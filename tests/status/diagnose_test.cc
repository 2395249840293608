#include "status/diagnose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertDER;
using testing::CertSpec;
using testing::kTestDay;
using testing::MakeCert;
using testing::MakeECKey;

constexpr char kTarget[] = "branded-dc1.example";
constexpr auto kError = Finding::Severity::kError;
constexpr auto kWarning = Finding::Severity::kWarning;

DnsRecord CAA(std::string owner, std::uint8_t flags, std::string tag,
              std::string value) {
  DnsRecord record;
  record.owner = std::move(owner);
  record.type = DnsType::kCAA;
  record.value = std::move(value);
  record.caa_flags = flags;
  record.caa_tag = std::move(tag);
  return record;
}

TEST(DiagnoseDNSTest, RecordsAgainstTheTarget) {
  struct Case {
    const char* name;
    NameFacts facts;
    bool letsencrypt;
    std::vector<Finding> expected;
  };
  NameFacts good{.name = "portal.a.example",
                 .chain = {"portal.a.example", kTarget},
                 .addresses = {"192.0.2.10"}};
  NameFacts through_target = good;
  through_target.chain = {"portal.a.example", "alias.a.example", kTarget,
                          "lb.dc1.example"};
  NameFacts wrong = good;
  wrong.chain = {"portal.a.example", "old-host.example"};
  NameFacts addresses{.name = "portal.a.example",
                      .chain = {"portal.a.example"},
                      .addresses = {"192.0.2.7", "2001:db8::7"}};
  NameFacts apex{.name = "a.example",
                 .chain = {"a.example"},
                 .addresses = {"192.0.2.7"},
                 .apex = true};
  NameFacts missing{.name = "portal.a.example", .missing = true};
  NameFacts failed{.name = "portal.a.example",
                   .failure = "server failure (SERVFAIL)"};
  NameFacts forbidding = good;
  forbidding.caa_owner = "a.example";
  forbidding.caa = {CAA("a.example", 0, "issue", "pki.goog"),
                    CAA("a.example", 0, "iodef", "mailto:ops@a.example")};
  // The service validates through the CNAME, never by dns-01.
  NameFacts dns01_only = forbidding;
  dns01_only.caa.push_back(CAA("a.example", 0, "issue",
                               "letsencrypt.org; validationmethods=dns-01"));
  NameFacts allowing = forbidding;
  allowing.caa.push_back(CAA("a.example", 0, "issue",
                             "letsencrypt.org; validationmethods=dns-01,http-01"));
  NameFacts one_account = good;
  one_account.caa_owner = "a.example";
  one_account.caa = {
      CAA("a.example", 0, "issue",
          "letsencrypt.org; accounturi=https://acme.example/acct/1")};
  NameFacts any_account = one_account;
  any_account.caa.push_back(CAA("a.example", 0, "issue", "letsencrypt.org"));
  // Whatever the order of the answer.
  NameFacts critical = good;
  critical.caa_owner = "a.example";
  critical.caa = {CAA("a.example", 0, "issue", "letsencrypt.org"),
                  CAA("a.example", 128, "tbs", "x")};
  // The climb stopped at the domain, a CNAME: the set is its target's.
  NameFacts through_cname = good;
  through_cname.caa_owner = "portal.a.example";
  through_cname.caa = {CAA("policy.dc1.example", 0, "issue", "pki.goog")};
  NameFacts hostile_tag = good;
  hostile_tag.caa_owner = "a.example";
  hostile_tag.caa = {CAA("a.example", 0, "x\x1b]0;owned\x07", "v"),
                     CAA("a.example", 0, "issue", ";")};
  NameFacts loop{.name = "portal.a.example",
                 .chain = {"portal.a.example", "b.a.example"},
                 .failure = "CNAME loop at portal.a.example",
                 .broken = true};
  NameFacts servfail{.name = "portal.a.example",
                     .chain = {"portal.a.example"},
                     .failure = "A query for portal.a.example: DNS server "
                                "returned general failure (SERVFAIL)",
                     .broken = true};
  const std::string caa_servfail =
      "CAA query for a.example: DNS server returned general failure "
      "(SERVFAIL)";
  NameFacts good_caa_unknown = good;
  good_caa_unknown.caa_failure = caa_servfail;
  NameFacts wrong_caa_unknown = wrong;
  wrong_caa_unknown.caa_failure = caa_servfail;
  NameFacts addresses_caa_unknown = addresses;
  addresses_caa_unknown.caa_failure = caa_servfail;
  const Finding caa_unknown{
      kWarning, "caa-unknown",
      "the CAA records that apply to portal.a.example could not be looked "
      "up (CAA query for a.example: DNS server returned general failure "
      "(SERVFAIL)): whether Let's Encrypt may issue for it is not known"};
  const Finding wrong_target{
      kError, "dns-wrong-target",
      "portal.a.example is a CNAME to old-host.example (portal.a.example "
      "\u2192 old-host.example), not to branded-dc1.example: point the "
      "CNAME record of portal.a.example at branded-dc1.example"};

  const std::vector<Case> cases = {
      {"a CNAME to the target", good, true, {}},
      {"a chain that passes the target", through_target, false, {}},
      {"a CNAME to another name",
       wrong,
       false,
       {{kError, "dns-wrong-target",
         "portal.a.example is a CNAME to old-host.example (portal.a.example "
         "\u2192 old-host.example), not to branded-dc1.example: point the "
         "CNAME record of portal.a.example at branded-dc1.example"}}},
      {"own addresses",
       addresses,
       false,
       {{kError, "dns-addresses",
         "portal.a.example has its own addresses (192.0.2.7, 2001:db8::7) "
         "instead of a CNAME: replace them; create a CNAME record "
         "portal.a.example \u2192 branded-dc1.example"}}},
      {"an apex",
       apex,
       false,
       {{kError, "dns-addresses",
         "a.example has its own addresses (192.0.2.7) instead of a CNAME, "
         "and as a zone apex it cannot hold one: use a name below it (such "
         "as portal.a.example) with a CNAME record to branded-dc1.example, "
         "or your DNS provider's CNAME flattening (ALIAS or ANAME) to "
         "branded-dc1.example"}}},
      {"nothing",
       missing,
       true,
       {{kError, "dns-missing",
         "portal.a.example has no CNAME, A or AAAA record: create a CNAME "
         "record portal.a.example \u2192 branded-dc1.example"}}},
      {"a failed resolver",
       failed,
       true,
       {{kWarning, "dns-failed",
         "the DNS lookup of portal.a.example failed: server failure "
         "(SERVFAIL); its records were not checked"}}},
      {"CAA that forbids Let's Encrypt",
       forbidding,
       true,
       {{kError, "caa-forbids-letsencrypt",
         "the CAA records of a.example (a.example CAA 0 issue \"pki.goog\"; "
         "a.example CAA 0 iodef \"mailto:ops@a.example\") do not allow "
         "Let's Encrypt to issue for portal.a.example: add the record "
         "a.example CAA 0 issue \"letsencrypt.org\""}}},
      {"CAA that forbids, without Let's Encrypt", forbidding, false, {}},
      {"CAA that allows Let's Encrypt", allowing, true, {}},
      {"CAA that allows Let's Encrypt only by dns-01",
       dns01_only,
       true,
       {{kError, "caa-forbids-letsencrypt",
         "the CAA records of a.example (a.example CAA 0 issue \"pki.goog\"; "
         "a.example CAA 0 iodef \"mailto:ops@a.example\"; a.example CAA 0 "
         "issue \"letsencrypt.org; validationmethods=dns-01\") do not allow "
         "Let's Encrypt to issue for portal.a.example: the service validates "
         "with http-01 or tls-alpn-01 through the CNAME, which the "
         "validationmethods of a.example CAA 0 issue \"letsencrypt.org; "
         "validationmethods=dns-01\" leave out: add the record a.example CAA "
         "0 issue \"letsencrypt.org\""}}},
      {"CAA that allows one ACME account only",
       one_account,
       true,
       {{kWarning, "caa-accounturi",
         "the CAA records of a.example (a.example CAA 0 issue "
         "\"letsencrypt.org; accounturi=https://acme.example/acct/1\") let "
         "Let's Encrypt issue for portal.a.example only to the ACME account "
         "named by accounturi in a.example CAA 0 issue \"letsencrypt.org; "
         "accounturi=https://acme.example/acct/1\": the service requests its "
         "certificates with its own account, so only that one may be named "
         "there; otherwise add the record a.example CAA 0 issue "
         "\"letsencrypt.org\""}}},
      {"CAA that also allows any account", any_account, true, {}},
      {"a critical property the CA does not know",
       critical,
       true,
       {{kError, "caa-forbids-letsencrypt",
         "the CAA records of a.example (a.example CAA 0 issue "
         "\"letsencrypt.org\"; a.example CAA 128 tbs \"x\") do not allow "
         "Let's Encrypt to issue for portal.a.example: remove a.example CAA "
         "128 tbs \"x\" or clear its critical flag: a critical property "
         "that Let's Encrypt does not know forbids issuance"}}},
      {"CAA reached through a CNAME: the advice goes to its target",
       through_cname,
       true,
       {{kError, "caa-forbids-letsencrypt",
         "the CAA records of policy.dc1.example, which apply to "
         "portal.a.example through its CNAME, (policy.dc1.example CAA 0 "
         "issue \"pki.goog\") do not allow Let's Encrypt to issue for "
         "portal.a.example: add the record policy.dc1.example CAA 0 issue "
         "\"letsencrypt.org\""}}},
      {"a tag with control characters is quoted",
       hostile_tag,
       true,
       {{kError, "caa-forbids-letsencrypt",
         "the CAA records of a.example (a.example CAA 0 "
         "\"x\\x1b]0;owned\\a\" \"v\"; a.example CAA 0 issue \";\") do "
         "not allow Let's Encrypt to issue for portal.a.example: add the "
         "record a.example CAA 0 issue \"letsencrypt.org\""}}},
      {"a CNAME loop",
       loop,
       false,
       {{kError, "dns-broken",
         "portal.a.example cannot be resolved (CNAME loop at "
         "portal.a.example), by its visitors either: point the CNAME record "
         "of portal.a.example at branded-dc1.example and make sure the DNS "
         "servers of its zone answer for it"}}},
      {"SERVFAIL for the domain",
       servfail,
       false,
       {{kError, "dns-broken",
         "portal.a.example cannot be resolved (A query for portal.a.example: "
         "DNS server returned general failure (SERVFAIL)), by its visitors "
         "either: point the CNAME record of portal.a.example at "
         "branded-dc1.example and make sure the DNS servers of its zone "
         "answer for it"}}},
      {"CAA that could not be looked up is not health",
       good_caa_unknown,
       true,
       {caa_unknown}},
      {"CAA that could not be looked up, without Let's Encrypt",
       good_caa_unknown,
       false,
       {}},
      {"a CAA failure keeps the wrong target",
       wrong_caa_unknown,
       true,
       {wrong_target, caa_unknown}},
      {"a CAA failure keeps the own addresses",
       addresses_caa_unknown,
       true,
       {{kError, "dns-addresses",
         "portal.a.example has its own addresses (192.0.2.7, 2001:db8::7) "
         "instead of a CNAME: replace them; create a CNAME record "
         "portal.a.example \u2192 branded-dc1.example"},
        caa_unknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiagnoseDNS(c.facts, kTarget, c.letsencrypt), c.expected);
  }
}

TEST(CAAAllowsTest, IssuePropertiesDecide) {
  struct Case {
    const char* name;
    std::vector<DnsRecord> caa;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no issue property", {CAA("a.example", 0, "iodef", "mailto:x@a.example")}, true},
      {"only issuewild, for a name that is no wildcard",
       {CAA("a.example", 0, "issuewild", "pki.goog")},
       true},
      {"issue for another CA", {CAA("a.example", 0, "issue", "pki.goog")}, false},
      {"issue for nobody", {CAA("a.example", 0, "issue", ";")}, false},
      {"issue with parameters and another case",
       {CAA("a.example", 0, "ISSUE", " LetsEncrypt.org ; accounturi=https://x")},
       true},
      {"an unknown critical property",
       {CAA("a.example", 128, "tbs", "x"),
        CAA("a.example", 0, "issue", "letsencrypt.org")},
       false},
      {"an unknown critical property after the allowing one",
       {CAA("a.example", 0, "issue", "letsencrypt.org"),
        CAA("a.example", 128, "tbs", "x")},
       false},
      {"only by dns-01",
       {CAA("a.example", 0, "issue", "letsencrypt.org; validationmethods=dns-01")},
       false},
      {"by a list that holds a method of the service",
       {CAA("a.example", 0, "issue",
            "letsencrypt.org;validationmethods=dns-01,tls-alpn-01")},
       true},
      {"one by dns-01 only, another without parameters",
       {CAA("a.example", 0, "issue", "letsencrypt.org; validationmethods=dns-01"),
        CAA("a.example", 0, "issue", "letsencrypt.org")},
       true},
      {"a value that is not an issuer domain name",
       {CAA("a.example", 0, "issue", "letsencrypt.org extra")},
       false},
      {"a parameter without a value",
       {CAA("a.example", 0, "issue", "letsencrypt.org; oops")},
       false},
      {"an unknown property that is not critical",
       {CAA("a.example", 0, "tbs", "x"),
        CAA("a.example", 0, "issue", "letsencrypt.org")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CAAAllows(c.caa, "letsencrypt.org"), c.allowed);
  }
}

class DiagnoseServedTest : public ::testing::Test {
 protected:
  // 2027-03-01 12:00:00 UTC.
  static constexpr std::time_t kNow = 1803902400;

  CertificateFacts Leaf(long not_after_seconds, const char* name) {
    CertSpec spec{.common_name = name, .dns_names = {name}};
    // A CA's usual lifetime: the default windows are then 30 and 7 days.
    spec.not_before = not_after_seconds - 90 * kTestDay;
    spec.not_after = not_after_seconds;
    const testing::TestCert cert =
        MakeCert(spec, key_.get(), nullptr, key_.get(), kNow);
    Result<CertificateFacts> facts = DescribeCertificate(CertDER(cert.get()));
    EXPECT_TRUE(facts.has_value());
    return *facts;
  }

  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::from_time_t(kNow);
  }

  testing::TestKey key_ = MakeECKey();
};

TEST_F(DiagnoseServedTest, TheServedCertificate) {
  const CertificateFacts fresh = Leaf(80 * kTestDay, "portal.a.example");
  const CertificateFacts other = Leaf(60 * kTestDay, "portal.a.example");
  ExpectedCertificate held{"live/fullchain.pem", fresh};

  struct Case {
    const char* name;
    ProbeResult probe;
    const ExpectedCertificate* expected;
    std::vector<Finding> findings;
  };
  const std::vector<Case> cases = {
      {"the uploaded one", {.status = 200, .leaf = fresh}, &held, {}},
      {"no file to compare with", {.status = 200, .leaf = other}, nullptr, {}},
      {"unreachable",
       {.unreachable = "Couldn't connect to server"},
       &held,
       {{kError, "served-unreachable",
         "the branded endpoint did not answer for portal.a.example: "
         "Couldn't connect to server"}}},
      {"untrusted, answering 503",
       {.status = 503,
        .leaf = fresh,
        .untrusted = "self-signed certificate"},
       nullptr,
       {{kError, "served-untrusted",
         "the certificate served for portal.a.example is not trusted: "
         "self-signed certificate"},
        {kError, "served-status",
         "the branded endpoint answered 503 for portal.a.example (expected "
         "200)"}}},
      {"another certificate",
       {.status = 200, .leaf = other},
       &held,
       {{kError, "served-not-uploaded",
         "portal.a.example serves CN=portal.a.example (serial " +
             other.serial_hex +
             ", expires 2027-04-30), not the certificate in "
             "live/fullchain.pem, CN=portal.a.example (serial " +
             fresh.serial_hex +
             ", expires 2027-05-20): run ossimar set to upload it"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiagnoseServed("portal.a.example", c.probe, c.expected,
                             ExpiryPolicy{}, now()),
              c.findings);
  }
}

// Visitors get no page on a client or server error (the service answers
// 404 for a domain it does not know); a redirect may be meant.
TEST_F(DiagnoseServedTest, TheStatusAnsweredBySeverityOfItsClass) {
  struct Case {
    int status;
    Finding::Severity severity;
  };
  const std::vector<Case> cases = {
      {404, kError}, {400, kError},   {500, kError},   {502, kError},
      {301, kWarning}, {302, kWarning}, {204, kWarning},
  };
  const CertificateFacts fresh = Leaf(80 * kTestDay, "portal.a.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::vector<Finding> expected = {
        {c.severity, "served-status",
         "the branded endpoint answered " + std::to_string(c.status) +
             " for portal.a.example (expected 200)"}};
    EXPECT_EQ(DiagnoseServed("portal.a.example",
                             {.status = c.status, .leaf = fresh}, nullptr,
                             ExpiryPolicy{}, now()),
              expected);
  }
}

TEST_F(DiagnoseServedTest, ExpiryByDaysLeft) {
  struct Case {
    long seconds_left;
    std::vector<Finding> findings;
  };
  const std::vector<Case> cases = {
      {31 * kTestDay, {}},
      {20 * kTestDay,
       {{kWarning, "served-expiring",
         "the certificate served for portal.a.example expires on 2027-03-21, "
         "in 20 days: renew it and upload it"}}},
      {5 * kTestDay,
       {{kError, "served-expiring",
         "the certificate served for portal.a.example expires on 2027-03-06, "
         "in 5 days: renew it and upload it now"}}},
      {-2 * kTestDay,
       {{kError, "served-expired",
         "the certificate served for portal.a.example expired on 2027-02-27 "
         "(2 days ago): renew it and upload it"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds_left);
    // A checking client refuses an expired leaf; that is said once.
    ProbeResult probe{.status = 200,
                      .leaf = Leaf(c.seconds_left, "portal.a.example")};
    if (c.seconds_left < 0) probe.untrusted = "certificate has expired";
    EXPECT_EQ(DiagnoseServed("portal.a.example", probe, nullptr,
                             ExpiryPolicy{}, now()),
              c.findings);
  }
}

TEST(CertificateFactsTest, TargetAndDates) {
  EXPECT_EQ(CnameTarget("branded-dc1.example:8443"), "branded-dc1.example");
  EXPECT_EQ(CnameTarget("branded-dc1.example/path"), "branded-dc1.example");
  EXPECT_EQ(BrandedHost("https://mc-dc1.localhost:4443"),
            "branded-dc1.localhost:4443");
  EXPECT_EQ(RFC3339(std::chrono::system_clock::from_time_t(1803902400)),
            "2027-03-01T12:00:00Z");
}

}  // namespace
}  // namespace ossimar
