#include "dns/lookup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scripted_resolver.h"

namespace ossimar {
namespace {

using testing::AaaaRecord;
using testing::ARecord;
using testing::CaaRecord;
using testing::CnameRecord;
using testing::FactsText;
using testing::QuestionText;
using testing::ScriptedResolver;
using testing::SoaRecord;

constexpr DnsType kA = DnsType::kA;
constexpr DnsType kAAAA = DnsType::kAAAA;
constexpr DnsType kSOA = DnsType::kSOA;
constexpr DnsType kCAA = DnsType::kCAA;

// The rounds as lines, one per QueryMany call.
std::vector<std::string> RoundsText(const ScriptedResolver& resolver) {
  std::vector<std::string> lines;
  for (const auto& round : resolver.rounds) {
    std::string line;
    for (const DnsQuestion& q : round) {
      if (!line.empty()) line += ", ";
      line += QuestionText(q);
    }
    lines.push_back(line);
  }
  return lines;
}

// www.example.com and its parents without CAA records, and no SOA at www.
void NoCaaAbove(ScriptedResolver& r) {
  r.Records("example.com", kCAA, {});
  r.Records("com", kCAA, {});
}

struct LookupCase {
  std::string title;
  std::string name;
  bool want_caa;
  std::function<void(ScriptedResolver&)> script;
  std::string facts;
  std::vector<std::string> rounds;
};

TEST(LookUpNamesTest, FollowsChainsFindsApexAndClimbsForCaa) {
  const std::string first_round =
      "A www.example.com, AAAA www.example.com, SOA www.example.com, "
      "CAA www.example.com";
  const LookupCase cases[] = {
      {"a recursive resolver answers the whole chain at once",
       "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {CnameRecord("www.example.com", "t.svc.net"),
                    ARecord("t.svc.net", "192.0.2.7")});
         r.Records("www.example.com", kAAAA,
                   {CnameRecord("www.example.com", "t.svc.net"),
                    AaaaRecord("t.svc.net", "2001:db8::7")});
         r.Records("www.example.com", kSOA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         // The target has no CAA records; an answer cannot tell that
         // from a server that only knows the CNAME, so the target is asked.
         r.Records("www.example.com", kCAA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         r.Records("t.svc.net", kCAA, {});
         r.Records("example.com", kCAA,
                   {CaaRecord("example.com", "issue", "letsencrypt.org")});
       },
       "name www.example.com\n"
       "chain www.example.com > t.svc.net\n"
       "addresses 192.0.2.7 2001:db8::7\n"
       "missing no\napex no\n"
       "caa at example.com\n"
       "  example.com CAA 0 issue \"letsencrypt.org\"\n"
       "failure \n",
       {first_round, "CAA t.svc.net", "CAA example.com"}},
      {"an authoritative server stops where the chain leaves its zone",
       "www.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {CnameRecord("www.example.com", "hop.example.com"),
                    CnameRecord("hop.example.com", "t.svc.net")});
         r.Records("www.example.com", kAAAA,
                   {CnameRecord("www.example.com", "hop.example.com"),
                    CnameRecord("hop.example.com", "t.svc.net")});
         r.Records("www.example.com", kSOA, {});
         r.Records("t.svc.net", kA, {ARecord("t.svc.net", "192.0.2.7")});
         r.Records("t.svc.net", kAAAA, {});
       },
       "name www.example.com\n"
       "chain www.example.com > hop.example.com > t.svc.net\n"
       "addresses 192.0.2.7\n"
       "missing no\napex no\ncaa at \nfailure \n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com",
        "A t.svc.net, AAAA t.svc.net"}},
      {"a chain that ends at a name without addresses", "www.example.com",
       false,
       [](ScriptedResolver& r) {
         r.NoSuchName("www.example.com", kA,
                      {CnameRecord("www.example.com", "gone.svc.net")});
         r.NoSuchName("www.example.com", kAAAA,
                      {CnameRecord("www.example.com", "gone.svc.net")});
         r.Records("www.example.com", kSOA, {});
         r.NoSuchName("gone.svc.net", kA);
         r.NoSuchName("gone.svc.net", kAAAA);
       },
       "name www.example.com\n"
       "chain www.example.com > gone.svc.net\n"
       "addresses \nmissing no\napex no\ncaa at \nfailure \n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com",
        "A gone.svc.net, AAAA gone.svc.net"}},
      {"the zone apex with its own address", "Example.COM.", false,
       [](ScriptedResolver& r) {
         r.Records("example.com", kA, {ARecord("example.com", "192.0.2.1")});
         r.Records("example.com", kAAAA, {});
         r.Records("example.com", kSOA,
                   {SoaRecord("example.com", "ns1.example.com")});
       },
       "name example.com\nchain example.com\naddresses 192.0.2.1\n"
       "missing no\napex yes\ncaa at \nfailure \n",
       {"A example.com, AAAA example.com, SOA example.com"}},
      {"an SOA reached through a CNAME is not the name's own",
       "www.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {CnameRecord("www.example.com", "svc.net"),
                    ARecord("svc.net", "192.0.2.9")});
         r.Records("www.example.com", kAAAA,
                   {CnameRecord("www.example.com", "svc.net")});
         r.Records("www.example.com", kSOA,
                   {CnameRecord("www.example.com", "svc.net"),
                    SoaRecord("svc.net", "ns.svc.net")});
       },
       "name www.example.com\nchain www.example.com > svc.net\n"
       "addresses 192.0.2.9\nmissing no\napex no\ncaa at \nfailure \n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com"}},
      {"no such name: CAA is looked for up to the top-level label",
       "www.example.com", true,
       [](ScriptedResolver& r) {
         r.NoSuchName("www.example.com", kA);
         r.NoSuchName("www.example.com", kAAAA);
         r.NoSuchName("www.example.com", kSOA);
         r.NoSuchName("www.example.com", kCAA);
         NoCaaAbove(r);
       },
       "name www.example.com\nchain www.example.com\naddresses \n"
       "missing yes\napex no\ncaa at \nfailure \n",
       {first_round, "CAA example.com", "CAA com"}},
      {"a name without any address record", "www.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA, {});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
       },
       "name www.example.com\nchain www.example.com\naddresses \n"
       "missing yes\napex no\ncaa at \nfailure \n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com"}},
      {"CAA at the name itself ends the climb", "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA,
                   {CaaRecord("www.example.com", "issue", "ca.example.net"),
                    CaaRecord("www.example.com", "iodef",
                              "mailto:pki@example.com", 128)});
       },
       "name www.example.com\nchain www.example.com\naddresses 192.0.2.2\n"
       "missing no\napex no\ncaa at www.example.com\n"
       "  www.example.com CAA 0 issue \"ca.example.net\"\n"
       "  www.example.com CAA 128 iodef \"mailto:pki@example.com\"\n"
       "failure \n",
       {first_round}},
      {"CAA through a CNAME that leaves the zone", "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA,
                   {CnameRecord("www.example.com", "policy.svc.net")});
         r.Records("policy.svc.net", kCAA,
                   {CaaRecord("policy.svc.net", "issue", "letsencrypt.org")});
       },
       "name www.example.com\nchain www.example.com\naddresses 192.0.2.2\n"
       "missing no\napex no\ncaa at www.example.com\n"
       "  policy.svc.net CAA 0 issue \"letsencrypt.org\"\n"
       "failure \n",
       {first_round, "CAA policy.svc.net"}},
      {"a CNAME target without CAA: the climb goes on from the name's "
       "parent, not the target's",
       "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA,
                   {CnameRecord("www.example.com", "policy.svc.net")});
         r.Records("policy.svc.net", kCAA, {});
         r.Records("example.com", kCAA,
                   {CaaRecord("example.com", "issue", ";")});
       },
       "name www.example.com\nchain www.example.com\naddresses 192.0.2.2\n"
       "missing no\napex no\ncaa at example.com\n"
       "  example.com CAA 0 issue \";\"\n"
       "failure \n",
       {first_round, "CAA policy.svc.net", "CAA example.com"}},
      {"a failure on a parent's CAA", "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA, {});
         r.Failure("example.com", kCAA,
                   "DNS server returned general failure (SERVFAIL)");
       },
       "name www.example.com\nchain www.example.com\naddresses 192.0.2.2\n"
       "missing no\napex no\ncaa at \n"
       "caa failure CAA query for example.com: DNS server returned general "
       "failure (SERVFAIL)\n"
       "failure \n",
       {first_round, "CAA example.com"}},
      {"a failure on an address question stops the name's questions; the "
       "CAA search, a question of its own, goes on",
       "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         r.Failure("www.example.com", kAAAA,
                   "Timeout while contacting DNS servers");
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA, {});
         r.Records("example.com", kCAA,
                   {CaaRecord("example.com", "issue", "ca.example.net")});
       },
       "name www.example.com\nchain www.example.com\naddresses \n"
       "missing no\napex no\ncaa at example.com\n"
       "  example.com CAA 0 issue \"ca.example.net\"\n"
       "failure AAAA query for www.example.com: Timeout while contacting "
       "DNS servers\n",
       {first_round, "CAA example.com"}},
      {"SERVFAIL for the name: it cannot be resolved", "www.example.com",
       false,
       [](ScriptedResolver& r) {
         r.ServerFailure("www.example.com", kA);
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
       },
       "name www.example.com\nchain www.example.com\naddresses \n"
       "missing no\napex no\ncaa at \n"
       "failure [broken] A query for www.example.com: DNS server returned "
       "general failure (SERVFAIL)\n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com"}},
      {"SERVFAIL for the SOA of the name", "www.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.ServerFailure("www.example.com", kSOA);
       },
       "name www.example.com\nchain www.example.com\n"
       "addresses 192.0.2.2\nmissing no\napex no\ncaa at \n"
       "failure [broken] SOA query for www.example.com: DNS server returned "
       "general failure (SERVFAIL)\n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com"}},
      {"SERVFAIL further down the chain", "www.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         r.Records("www.example.com", kAAAA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         r.Records("www.example.com", kSOA, {});
         r.Records("t.svc.net", kA, {});
         r.ServerFailure("t.svc.net", kAAAA);
       },
       "name www.example.com\nchain www.example.com > t.svc.net\n"
       "addresses \nmissing no\napex no\ncaa at \n"
       "failure [broken] AAAA query for t.svc.net: DNS server returned "
       "general failure (SERVFAIL)\n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com",
        "A t.svc.net, AAAA t.svc.net"}},
      {"a time-out further down the chain says nothing of the name",
       "www.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         r.Records("www.example.com", kAAAA,
                   {CnameRecord("www.example.com", "t.svc.net")});
         r.Records("www.example.com", kSOA, {});
         r.Failure("t.svc.net", kA, "Timeout while contacting DNS servers");
         r.Records("t.svc.net", kAAAA, {});
       },
       "name www.example.com\nchain www.example.com > t.svc.net\n"
       "addresses \nmissing no\napex no\ncaa at \n"
       "failure A query for t.svc.net: Timeout while contacting DNS "
       "servers\n",
       {"A www.example.com, AAAA www.example.com, SOA www.example.com",
        "A t.svc.net, AAAA t.svc.net"}},
      {"a failure at a CAA CNAME's target is not taken for no records",
       "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA,
                   {CnameRecord("www.example.com", "policy.svc.net")});
         r.Refused("policy.svc.net", kCAA);
         r.Records("example.com", kCAA, {});
       },
       "name www.example.com\nchain www.example.com\naddresses 192.0.2.2\n"
       "missing no\napex no\ncaa at \n"
       "caa failure CAA query for policy.svc.net: DNS server refused query "
       "(REFUSED)\n"
       "failure \n",
       {first_round, "CAA policy.svc.net"}},
      {"a CNAME loop", "a.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("a.example.com", kA,
                   {CnameRecord("a.example.com", "b.example.com"),
                    CnameRecord("b.example.com", "a.example.com")});
         r.Records("a.example.com", kAAAA, {});
         r.Records("a.example.com", kSOA, {});
       },
       "name a.example.com\nchain a.example.com > b.example.com\n"
       "addresses \nmissing no\napex no\ncaa at \n"
       "failure [broken] CNAME loop at a.example.com\n",
       {"A a.example.com, AAAA a.example.com, SOA a.example.com"}},
      {"a CNAME loop met while climbing for CAA", "www.example.com", true,
       [](ScriptedResolver& r) {
         r.Records("www.example.com", kA,
                   {ARecord("www.example.com", "192.0.2.2")});
         r.Records("www.example.com", kAAAA, {});
         r.Records("www.example.com", kSOA, {});
         r.Records("www.example.com", kCAA, {});
         r.Records("example.com", kCAA,
                   {CnameRecord("example.com", "x.svc.net")});
         r.Records("x.svc.net", kCAA,
                   {CnameRecord("x.svc.net", "example.com")});
       },
       "name www.example.com\nchain www.example.com\naddresses 192.0.2.2\n"
       "missing no\napex no\ncaa at \n"
       "caa failure CNAME loop at example.com\n"
       "failure \n",
       {first_round, "CAA example.com", "CAA x.svc.net"}},
      {"a CNAME loop across rounds", "a.example.com", false,
       [](ScriptedResolver& r) {
         r.Records("a.example.com", kA,
                   {CnameRecord("a.example.com", "b.svc.net")});
         r.Records("a.example.com", kAAAA, {});
         r.Records("a.example.com", kSOA, {});
         r.Records("b.svc.net", kA,
                   {CnameRecord("b.svc.net", "a.example.com")});
         r.Records("b.svc.net", kAAAA, {});
       },
       "name a.example.com\nchain a.example.com > b.svc.net\n"
       "addresses \nmissing no\napex no\ncaa at \n"
       "failure [broken] CNAME loop at a.example.com\n",
       {"A a.example.com, AAAA a.example.com, SOA a.example.com",
        "A b.svc.net, AAAA b.svc.net"}},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.title);
    ScriptedResolver resolver;
    c.script(resolver);
    const std::vector<NameFacts> facts =
        LookUpNames(resolver, {c.name}, {c.want_caa}, 4);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(FactsText(facts[0]), c.facts);
    EXPECT_EQ(RoundsText(resolver), c.rounds);
  }
}

// c0 -> c1 -> ... -> cN, then an address at cN.
void ScriptChain(ScriptedResolver& r, int cnames) {
  std::vector<DnsRecord> records;
  for (int i = 0; i < cnames; ++i) {
    records.push_back(CnameRecord("c" + std::to_string(i) + ".example.com",
                                  "c" + std::to_string(i + 1) +
                                      ".example.com"));
  }
  std::vector<DnsRecord> with_address = records;
  with_address.push_back(
      ARecord("c" + std::to_string(cnames) + ".example.com", "192.0.2.3"));
  r.Records("c0.example.com", kA, with_address);
  r.Records("c0.example.com", kAAAA, records);
  r.Records("c0.example.com", kSOA, {});
}

TEST(LookUpNamesTest, FollowsSixteenCnamesInARowButNotSeventeen) {
  ScriptedResolver sixteen;
  ScriptChain(sixteen, 16);
  const NameFacts ok = LookUpNames(sixteen, {"c0.example.com"}, {false}, 1)[0];
  EXPECT_EQ(ok.chain.size(), 17u);
  EXPECT_EQ(ok.chain.back(), "c16.example.com");
  EXPECT_EQ(ok.addresses, std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(ok.failure, "");

  ScriptedResolver seventeen;
  ScriptChain(seventeen, 17);
  const NameFacts long_chain =
      LookUpNames(seventeen, {"c0.example.com"}, {false}, 1)[0];
  EXPECT_EQ(long_chain.failure,
            "more than 16 CNAME records in a row from c0.example.com");
  EXPECT_TRUE(long_chain.broken);
  EXPECT_EQ(long_chain.addresses, std::vector<std::string>{});
}

TEST(LookUpNamesTest, AsksEachQuestionOnceARoundForAllNamesInOrder) {
  ScriptedResolver r;
  for (const std::string name : {"a.example.com", "b.example.com"}) {
    r.Records(name, kA, {CnameRecord(name, "t.svc.net")});
    r.Records(name, kAAAA, {CnameRecord(name, "t.svc.net")});
    r.Records(name, kSOA, {});
    r.Records(name, kCAA, {});
  }
  r.Records("t.svc.net", kA, {ARecord("t.svc.net", "192.0.2.7")});
  r.Records("t.svc.net", kAAAA, {});
  r.Records("example.com", kCAA,
            {CaaRecord("example.com", "issue", "letsencrypt.org")});
  r.Records("example.com", kA, {ARecord("example.com", "192.0.2.1")});
  r.Records("example.com", kAAAA, {});
  r.Records("example.com", kSOA, {SoaRecord("example.com", "ns.example.com")});

  const std::vector<NameFacts> facts = LookUpNames(
      r, {"a.example.com", "example.com", "b.example.com"},
      {true, false, true}, 8);

  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(FactsText(facts[0]),
            "name a.example.com\nchain a.example.com > t.svc.net\n"
            "addresses 192.0.2.7\nmissing no\napex no\n"
            "caa at example.com\n"
            "  example.com CAA 0 issue \"letsencrypt.org\"\nfailure \n");
  EXPECT_EQ(FactsText(facts[1]),
            "name example.com\nchain example.com\naddresses 192.0.2.1\n"
            "missing no\napex yes\ncaa at \nfailure \n");
  EXPECT_EQ(FactsText(facts[2]),
            "name b.example.com\nchain b.example.com > t.svc.net\n"
            "addresses 192.0.2.7\nmissing no\napex no\n"
            "caa at example.com\n"
            "  example.com CAA 0 issue \"letsencrypt.org\"\nfailure \n");
  const std::vector<std::string> rounds = {
      "A a.example.com, AAAA a.example.com, SOA a.example.com, "
      "CAA a.example.com, A example.com, AAAA example.com, SOA example.com, "
      "A b.example.com, AAAA b.example.com, SOA b.example.com, "
      "CAA b.example.com",
      "A t.svc.net, AAAA t.svc.net, CAA example.com"};
  EXPECT_EQ(RoundsText(r), rounds);
  EXPECT_EQ(r.parallels, (std::vector<int>{8, 8}));
}

// The zone's own server (example.com) refuses what lies outside its zones;
// the system's resolver answers those.
class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own_.Records("portal.example.com", kA,
                 {CnameRecord("portal.example.com", "old-host.example.net")});
    own_.Records("portal.example.com", kAAAA,
                 {CnameRecord("portal.example.com", "old-host.example.net")});
    own_.Records("portal.example.com", kSOA, {});
    own_.Records("portal.example.com", kCAA, {});
    own_.Refused("old-host.example.net", kA);
    own_.Refused("old-host.example.net", kAAAA);
    own_.Records("example.com", kCAA, {});
    own_.Refused("com", kCAA);
    // Its own names the server must answer for, even when it does not.
    own_.Refused("portal.example.org", kA);
    own_.Refused("portal.example.org", kAAAA);
    own_.Refused("portal.example.org", kSOA);
    own_.Refused("portal.example.org", kCAA);

    system_.Records("old-host.example.net", kA,
                    {ARecord("old-host.example.net", "192.0.2.44")});
    system_.Records("old-host.example.net", kAAAA, {});
    system_.Records("com", kCAA, {});
    system_.Records("portal.example.org", kA,
                    {ARecord("portal.example.org", "192.0.2.45")});
  }

  ScriptedResolver own_;
  ScriptedResolver system_;
};

TEST_F(OutsideTest, RefusedNamesOutsideTheZonesGoToTheSystemsResolver) {
  const std::vector<NameFacts> facts =
      LookUpNames(own_, &system_, {"portal.example.com", "portal.example.org"},
                  {true, true}, 4);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(FactsText(facts[0]),
            "name portal.example.com\n"
            "chain portal.example.com > old-host.example.net\n"
            "addresses 192.0.2.44\nmissing no\napex no\ncaa at \n"
            "failure \n");
  EXPECT_EQ(FactsText(facts[1]),
            "name portal.example.org\nchain portal.example.org\n"
            "addresses \nmissing no\napex no\ncaa at \n"
            "caa failure CAA query for portal.example.org: DNS server "
            "refused query (REFUSED)\n"
            "failure A query for portal.example.org: DNS server refused "
            "query (REFUSED)\n");
  const std::vector<std::string> own_rounds = {
      "A portal.example.com, AAAA portal.example.com, SOA portal.example.com, "
      "CAA portal.example.com, A portal.example.org, AAAA portal.example.org, "
      "SOA portal.example.org, CAA portal.example.org",
      "A old-host.example.net, AAAA old-host.example.net, CAA example.com",
      "CAA com"};
  EXPECT_EQ(RoundsText(own_), own_rounds);
  const std::vector<std::string> system_rounds = {
      "A old-host.example.net, AAAA old-host.example.net", "CAA com"};
  EXPECT_EQ(RoundsText(system_), system_rounds);
  EXPECT_EQ(system_.parallels, (std::vector<int>{4, 4}));
}

TEST_F(OutsideTest, WithoutTheSystemsResolverARefusalStaysAFailure) {
  const NameFacts facts =
      LookUpNames(own_, {"portal.example.com"}, {true}, 4)[0];
  EXPECT_EQ(FactsText(facts),
            "name portal.example.com\n"
            "chain portal.example.com > old-host.example.net\n"
            "addresses \nmissing no\napex no\ncaa at \n"
            "caa failure CAA query for com: DNS server refused query "
            "(REFUSED)\n"
            "failure A query for old-host.example.net: DNS server refused "
            "query (REFUSED)\n");
}

// A fleet larger than one batch of names asks what its names share (the
// CNAME target, refused by the zone's server and asked of the system's
// resolver) once for the whole run, as one round would: a silent server
// is not asked it again for every batch, which would count each time
// towards giving up on it.
TEST(LookUpNamesTest, WhatAFleetsNamesShareIsAskedOnceWhateverItsSize) {
  ScriptedResolver own;
  ScriptedResolver system;
  std::vector<std::string> names;
  for (int n = 0; n < 1300; ++n) {
    const std::string name = "t" + std::to_string(n) + ".example.com";
    own.Records(name, kA, {CnameRecord(name, "branded.example.net")});
    own.Records(name, kAAAA, {CnameRecord(name, "branded.example.net")});
    own.Records(name, kSOA, {});
    names.push_back(name);
  }
  own.Refused("branded.example.net", kA);
  own.Refused("branded.example.net", kAAAA);
  system.Records("branded.example.net", kA,
                 {ARecord("branded.example.net", "192.0.2.9")});
  system.Records("branded.example.net", kAAAA, {});

  const std::vector<NameFacts> facts = LookUpNames(
      own, &system, names, std::vector<bool>(names.size(), false), 16);

  ASSERT_EQ(facts.size(), names.size());
  for (std::size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(facts[i].name, names[i]);
    EXPECT_EQ(facts[i].chain,
              (std::vector<std::string>{names[i], "branded.example.net"}));
    EXPECT_EQ(facts[i].addresses, std::vector<std::string>{"192.0.2.9"});
    EXPECT_EQ(facts[i].failure, "");
  }
  const auto asked_about = [](const ScriptedResolver& resolver,
                              const std::string& name) {
    int count = 0;
    for (const std::vector<DnsQuestion>& round : resolver.rounds) {
      for (const DnsQuestion& question : round) count += question.name == name;
    }
    return count;
  };
  EXPECT_EQ(asked_about(own, "branded.example.net"), 2);
  EXPECT_EQ(asked_about(system, "branded.example.net"), 2);
  // Each name's own questions, once each.
  EXPECT_EQ(asked_about(own, "t1299.example.com"), 3);
}

TEST(LookUpNamesTest, NoNamesAsksNothing) {
  ScriptedResolver r;
  EXPECT_TRUE(LookUpNames(r, {}, {}, 4).empty());
  EXPECT_TRUE(r.rounds.empty());
}

}  // namespace
}  // namespace ossimar
