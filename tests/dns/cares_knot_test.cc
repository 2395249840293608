#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dns/cares_resolver.h"
#include "dns/lookup.h"
#include "support/dns_server.h"
#include "support/scripted_resolver.h"
#include "support/temp_dir.h"

namespace ossimar {
namespace {

using testing::DnsServer;
using testing::DnsServerOptions;
using testing::FactsText;
using testing::TempDir;

const char kSoa[] = "@ SOA ns.test. hostmaster.test. 1 3600 600 86400 60\n"
                    "@ NS ns.test.\n";

// The customer's zones, the service's zone (svc.test) beside them, the top
// level above them, and a zone the server cannot load.
DnsServerOptions Zones() {
  DnsServerOptions options;
  options.zones["test"] = std::string(kSoa) + "ns A 127.0.0.1\n";
  options.zones["example.test"] =
      std::string(kSoa) +
      "good CNAME branded.svc.test.\n"
      "two CNAME hop\n"
      "hop CNAME branded.svc.test.\n"
      "plain A 192.0.2.20\n"
      "six AAAA 2001:db8::20\n"
      "elsewhere CNAME old.svc.test.\n"
      "allow A 192.0.2.30\n"
      "allow CAA 0 issue \"letsencrypt.org\"\n"
      "deny A 192.0.2.31\n"
      "deny CAA 0 issue \"pki.example.net\"\n"
      "alias CNAME deny\n"
      "forbid-parent CAA 0 issue \";\"\n"
      "www.forbid-parent CNAME branded.svc.test.\n"
      "loop-a CNAME loop-b\n"
      "loop-b CNAME loop-a\n"
      "allow-parent CAA 0 issue \"letsencrypt.org\"\n"
      "allow-parent CAA 128 iodef \"mailto:pki@example.test\"\n"
      "www.allow-parent A 192.0.2.32\n"
      "via CNAME policy.svc.test.\n";
  options.zones["svc.test"] = std::string(kSoa) +
                              "branded A 198.51.100.7\n"
                              "branded AAAA 2001:db8:51::7\n"
                              "old A 198.51.100.99\n"
                              "policy A 198.51.100.8\n"
                              "policy CAA 0 issue \"letsencrypt.org\"\n";
  options.zones["apex.test"] = std::string(kSoa) + "@ A 192.0.2.40\n";
  options.broken_zones = {"broken.test"};
  return options;
}

std::unique_ptr<Resolver> MustResolver(const std::string& server) {
  Result<std::unique_ptr<Resolver>> resolver = NewCaresResolver(server);
  if (!resolver) ADD_FAILURE() << resolver.error().message();
  return resolver ? std::move(*resolver) : nullptr;
}

class CaresKnotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DnsServer(Zones()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DnsServer* server_;
};

DnsServer* CaresKnotTest::server_ = nullptr;

struct KnotCase {
  std::string name;
  std::string facts;
};

TEST_F(CaresKnotTest, LooksUpNamesAtAnAuthoritativeServer) {
  const KnotCase cases[] = {
      {"good.example.test",
       "name good.example.test\n"
       "chain good.example.test > branded.svc.test\n"
       "addresses 198.51.100.7 2001:db8:51::7\n"
       "missing no\napex no\ncaa at \nfailure \n"},
      {"two.example.test",
       "name two.example.test\n"
       "chain two.example.test > hop.example.test > branded.svc.test\n"
       "addresses 198.51.100.7 2001:db8:51::7\n"
       "missing no\napex no\ncaa at \nfailure \n"},
      {"plain.example.test",
       "name plain.example.test\nchain plain.example.test\n"
       "addresses 192.0.2.20\nmissing no\napex no\ncaa at \nfailure \n"},
      {"six.example.test",
       "name six.example.test\nchain six.example.test\n"
       "addresses 2001:db8::20\nmissing no\napex no\ncaa at \nfailure \n"},
      {"APEX.test.",
       "name apex.test\nchain apex.test\naddresses 192.0.2.40\n"
       "missing no\napex yes\ncaa at \nfailure \n"},
      {"nothing.example.test",
       "name nothing.example.test\nchain nothing.example.test\naddresses \n"
       "missing yes\napex no\ncaa at \nfailure \n"},
      {"elsewhere.example.test",
       "name elsewhere.example.test\n"
       "chain elsewhere.example.test > old.svc.test\n"
       "addresses 198.51.100.99\nmissing no\napex no\ncaa at \nfailure \n"},
      {"allow.example.test",
       "name allow.example.test\nchain allow.example.test\n"
       "addresses 192.0.2.30\nmissing no\napex no\n"
       "caa at allow.example.test\n"
       "  allow.example.test CAA 0 issue \"letsencrypt.org\"\n"
       "failure \n"},
      {"deny.example.test",
       "name deny.example.test\nchain deny.example.test\n"
       "addresses 192.0.2.31\nmissing no\napex no\n"
       "caa at deny.example.test\n"
       "  deny.example.test CAA 0 issue \"pki.example.net\"\n"
       "failure \n"},
      {"www.allow-parent.example.test",
       "name www.allow-parent.example.test\n"
       "chain www.allow-parent.example.test\n"
       "addresses 192.0.2.32\nmissing no\napex no\n"
       "caa at allow-parent.example.test\n"
       "  allow-parent.example.test CAA 0 issue \"letsencrypt.org\"\n"
       "  allow-parent.example.test CAA 128 iodef "
       "\"mailto:pki@example.test\"\n"
       "failure \n"},
      {"www.forbid-parent.example.test",
       "name www.forbid-parent.example.test\n"
       "chain www.forbid-parent.example.test > branded.svc.test\n"
       "addresses 198.51.100.7 2001:db8:51::7\nmissing no\napex no\n"
       "caa at forbid-parent.example.test\n"
       "  forbid-parent.example.test CAA 0 issue \";\"\n"
       "failure \n"},
      // Inside the zone the server follows the CNAME itself.
      {"alias.example.test",
       "name alias.example.test\n"
       "chain alias.example.test > deny.example.test\n"
       "addresses 192.0.2.31\nmissing no\napex no\n"
       "caa at alias.example.test\n"
       "  deny.example.test CAA 0 issue \"pki.example.net\"\n"
       "failure \n"},
      // Out of the zone a later question follows it.
      {"via.example.test",
       "name via.example.test\n"
       "chain via.example.test > policy.svc.test\n"
       "addresses 198.51.100.8\nmissing no\napex no\n"
       "caa at via.example.test\n"
       "  policy.svc.test CAA 0 issue \"letsencrypt.org\"\n"
       "failure \n"},
      // Visitors cannot resolve either of these.
      {"www.broken.test",
       "name www.broken.test\nchain www.broken.test\naddresses \n"
       "missing no\napex no\ncaa at \n"
       "caa failure CAA query for www.broken.test: DNS server returned "
       "general failure (SERVFAIL)\n"
       "failure [broken] A query for www.broken.test: DNS server returned "
       "general failure (SERVFAIL)\n"},
      {"loop-a.example.test",
       "name loop-a.example.test\n"
       "chain loop-a.example.test > loop-b.example.test\n"
       "addresses \nmissing no\napex no\ncaa at \n"
       "caa failure CNAME loop at loop-a.example.test\n"
       "failure [broken] CNAME loop at loop-a.example.test\n"},
  };
  std::unique_ptr<Resolver> resolver = MustResolver(server_->Server());
  ASSERT_NE(resolver, nullptr);
  // All names at once, as a fleet asks, and each alone.
  std::vector<std::string> names;
  for (const KnotCase& c : cases) names.push_back(c.name);
  const std::vector<NameFacts> together = LookUpNames(
      *resolver, names, std::vector<bool>(names.size(), true), 3);
  ASSERT_EQ(together.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(FactsText(together[i]), cases[i].facts);
    const std::vector<NameFacts> alone =
        LookUpNames(*resolver, {names[i]}, {true}, 1);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(FactsText(alone[0]), cases[i].facts);
  }
}

std::string AnswerText(const DnsAnswer& answer) {
  std::string text;
  switch (answer.outcome) {
    case DnsAnswer::Outcome::kAnswered:
      text = "answered";
      break;
    case DnsAnswer::Outcome::kNoSuchName:
      text = "no such name";
      break;
    case DnsAnswer::Outcome::kFailed:
      switch (answer.failure_kind) {
        case DnsAnswer::Failure::kNoAnswer:
          text = "failed [no answer]: ";
          break;
        case DnsAnswer::Failure::kServerFailure:
          text = "failed [server failure]: ";
          break;
        case DnsAnswer::Failure::kRefused:
          text = "failed [refused]: ";
          break;
      }
      text += answer.failure;
      break;
  }
  for (const DnsRecord& r : answer.records) {
    text += "\n  " + r.owner + " " + std::to_string(static_cast<int>(r.type)) +
            " " + r.value;
    if (r.type == DnsType::kCAA) {
      text += " (" + std::to_string(r.caa_flags) + " " + r.caa_tag + ")";
    }
  }
  return text;
}

TEST_F(CaresKnotTest, AnswersEveryQuestionInOrderWithTheAnswerSection) {
  const std::vector<DnsQuestion> questions = {
      {"two.example.test", DnsType::kA},
      {"nothing.example.test", DnsType::kAAAA},
      {"example.test", DnsType::kSOA},
      {"plain.example.test", DnsType::kCAA},
      {"alias.example.test", DnsType::kCAA},
      {"www.broken.test", DnsType::kA},
      {"www.example.org", DnsType::kA},
      {"good.example.test", DnsType::kCNAME},
      {"allow-parent.example.test", DnsType::kCAA},
  };
  const std::vector<std::string> expected = {
      "answered\n"
      "  two.example.test 5 hop.example.test\n"
      "  hop.example.test 5 branded.svc.test",
      "no such name",
      "answered\n  example.test 6 ns.test",
      "answered",
      "answered\n"
      "  alias.example.test 5 deny.example.test\n"
      "  deny.example.test 257 pki.example.net (0 issue)",
      "failed [server failure]: DNS server returned general failure "
      "(SERVFAIL)",
      // Not one of the server's zones.
      "failed [refused]: DNS server refused query (REFUSED)",
      "answered\n  good.example.test 5 branded.svc.test",
      "answered\n"
      "  allow-parent.example.test 257 letsencrypt.org (0 issue)\n"
      "  allow-parent.example.test 257 mailto:pki@example.test (128 iodef)",
  };
  std::unique_ptr<Resolver> resolver = MustResolver(server_->Server());
  ASSERT_NE(resolver, nullptr);
  for (int parallel : {1, 2, 100}) {
    SCOPED_TRACE("parallel " + std::to_string(parallel));
    const std::vector<DnsAnswer> answers =
        resolver->QueryMany(questions, parallel);
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(questions[i].name);
      EXPECT_EQ(AnswerText(answers[i]), expected[i]);
    }
  }
}

// The zone's own server refuses the names of other zones; a second server
// stands for the system's resolver.
TEST(CaresOutsideTest, RefusedNamesOfOtherZonesAreAskedOfTheSecondResolver) {
  DnsServerOptions own_zones;
  own_zones.zones["own.test"] = std::string(kSoa) +
                                "portal CNAME old-host.away.test.\n"
                                "plain A 192.0.2.50\n";
  DnsServer own(own_zones);
  DnsServerOptions other_zones;
  other_zones.zones["away.test"] = std::string(kSoa) +
                                   "old-host A 192.0.2.44\n"
                                   "portal A 192.0.2.45\n";
  other_zones.zones["test"] = std::string(kSoa);
  DnsServer other(other_zones);
  std::unique_ptr<Resolver> own_resolver = MustResolver(own.Server());
  std::unique_ptr<Resolver> system = MustResolver(other.Server());
  ASSERT_NE(own_resolver, nullptr);
  ASSERT_NE(system, nullptr);

  const std::vector<std::string> names = {"portal.own.test",
                                          "portal.away.test"};
  const std::vector<NameFacts> facts =
      LookUpNames(*own_resolver, system.get(), names, {true, true}, 4);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(FactsText(facts[0]),
            "name portal.own.test\n"
            "chain portal.own.test > old-host.away.test\n"
            "addresses 192.0.2.44\nmissing no\napex no\ncaa at \n"
            "failure \n");
  // A name the server was asked about is its own to answer.
  EXPECT_EQ(FactsText(facts[1]),
            "name portal.away.test\nchain portal.away.test\naddresses \n"
            "missing no\napex no\ncaa at \n"
            "caa failure CAA query for portal.away.test: DNS server refused "
            "query (REFUSED)\n"
            "failure A query for portal.away.test: DNS server refused query "
            "(REFUSED)\n");

  const NameFacts alone =
      LookUpNames(*own_resolver, {"portal.own.test"}, {false}, 4)[0];
  EXPECT_EQ(alone.failure,
            "A query for old-host.away.test: DNS server refused query "
            "(REFUSED)");
  EXPECT_FALSE(alone.broken);
}

// A UDP port of 127.0.0.1 that is bound but never read, or (closed) bound
// and released again.
class UdpPort {
 public:
  explicit UdpPort(bool keep_open) {
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(where);
    bind(socket_, reinterpret_cast<sockaddr*>(&where), size);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&where), &size);
    port_ = ntohs(where.sin_port);
    if (!keep_open) {
      close(socket_);
      socket_ = -1;
    }
  }
  ~UdpPort() {
    if (socket_ >= 0) close(socket_);
  }
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_ = -1;
  int port_ = 0;
};

TEST(CaresResolverTest, AServerThatDoesNotAnswerFailsWithinTheBound) {
  struct Case {
    bool listening;
    std::string reason;
  };
  const Case cases[] = {
      {false, "Could not contact DNS servers"},
      {true, "Timeout while contacting DNS servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listening ? "silent" : "closed");
    UdpPort port(c.listening);
    std::unique_ptr<Resolver> resolver = MustResolver(port.Server());
    ASSERT_NE(resolver, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<NameFacts> facts = LookUpNames(
        *resolver, {"plain.example.test", "good.example.test"}, {true, true},
        8);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].failure, "A query for plain.example.test: " + c.reason);
    EXPECT_EQ(facts[1].failure, "A query for good.example.test: " + c.reason);
    // One round of questions, all at once, each within kDnsTimeoutMs * 3;
    // the rest is slack for a busy machine.
    EXPECT_LT(took, std::chrono::milliseconds(3 * kDnsTimeoutMs + 2500));
  }
}

// A fleet's worth of questions to a server that is down: after
// kDnsGiveUpAfter time-outs in a row the rest fail at once, saying why,
// instead of each waiting out its own time-out; in the next round too.
TEST(CaresResolverTest, ASilentServerIsNotAskedForEveryNameOfAFleet) {
  UdpPort port(true);
  std::unique_ptr<Resolver> resolver = MustResolver(port.Server());
  ASSERT_NE(resolver, nullptr);
  std::vector<DnsQuestion> questions;
  for (int i = 0; i < 200; ++i) {
    questions.push_back({"t" + std::to_string(i) + ".fleet.test", DnsType::kA});
  }
  const std::string not_asked =
      "not asked: the DNS server answered none of the last " +
      std::to_string(kDnsGiveUpAfter) + " questions";
  const std::vector<DnsAnswer> answers = resolver->QueryMany(questions, 16);
  ASSERT_EQ(answers.size(), questions.size());
  std::size_t timed_out = 0;
  for (const DnsAnswer& answer : answers) {
    EXPECT_EQ(answer.outcome, DnsAnswer::Outcome::kFailed);
    EXPECT_EQ(answer.failure_kind, DnsAnswer::Failure::kNoAnswer);
    if (answer.failure == "Timeout while contacting DNS servers") ++timed_out;
  }
  // Those already under way when the last of the run of time-outs ended.
  EXPECT_GE(timed_out, static_cast<std::size_t>(kDnsGiveUpAfter));
  EXPECT_LT(timed_out, static_cast<std::size_t>(kDnsGiveUpAfter + 16));
  EXPECT_EQ(answers.back().failure, not_asked);
  const std::vector<DnsAnswer> again = resolver->QueryMany({questions[0]}, 16);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].failure, not_asked);
}

// A customer's zone whose own servers are down, among zones that answer:
// silence about one zone says nothing of the server, so each name of that
// zone fails alone, after its own time-out, and the names after them are
// still looked up to the end of their chains in another zone. Also when
// the silent names come first and are more than kDnsGiveUpAfter questions
// before any other is asked, as in a fleet looked at 16 names at a time.
TEST(CaresResolverTest, ASilentZoneStopsNoQuestionsAboutOtherNames) {
  struct Case {
    int silent;    // names in the silent zone, listed first
    int parallel;  // questions at once
  };
  const Case cases[] = {{40, 128}, {16, 16}};
  const KnotCase elsewhere[] = {
      {"good.example.test",
       "name good.example.test\n"
       "chain good.example.test > branded.svc.test\n"
       "addresses 198.51.100.7 2001:db8:51::7\n"
       "missing no\napex no\ncaa at \nfailure \n"},
      {"two.example.test",
       "name two.example.test\n"
       "chain two.example.test > hop.example.test > branded.svc.test\n"
       "addresses 198.51.100.7 2001:db8:51::7\n"
       "missing no\napex no\ncaa at \nfailure \n"},
      {"via.example.test",
       "name via.example.test\n"
       "chain via.example.test > policy.svc.test\n"
       "addresses 198.51.100.8\nmissing no\napex no\n"
       "caa at via.example.test\n"
       "  policy.svc.test CAA 0 issue \"letsencrypt.org\"\n"
       "failure \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.silent) + " silent names, " +
                 std::to_string(c.parallel) + " questions at once");
    DnsServerOptions options = Zones();
    options.silent_zones = {"quiet.test"};
    const DnsServer server(options);
    std::unique_ptr<Resolver> resolver = MustResolver(server.Server());
    ASSERT_NE(resolver, nullptr);
    std::vector<std::string> names;
    std::vector<std::string> facts_of;
    for (int i = 0; i < c.silent; ++i) {
      const std::string name = "t" + std::to_string(i) + ".quiet.test";
      names.push_back(name);
      facts_of.push_back("name " + name + "\nchain " + name +
                         "\naddresses \nmissing no\napex no\ncaa at \n"
                         "failure A query for " +
                         name + ": Timeout while contacting DNS servers\n");
    }
    for (const KnotCase& other : elsewhere) {
      names.push_back(other.name);
      facts_of.push_back(other.facts);
    }
    std::vector<bool> want_caa(names.size(), false);
    std::fill(want_caa.end() - std::size(elsewhere), want_caa.end(), true);

    const auto start = std::chrono::steady_clock::now();
    const std::vector<NameFacts> facts =
        LookUpNames(*resolver, names, want_caa, c.parallel);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(facts.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(FactsText(facts[i]), facts_of[i]);
    }
    // The silent names' questions (three a name) wait out their time-outs
    // side by side, as many at once as allowed.
    const int rounds = (3 * c.silent + c.parallel - 1) / c.parallel;
    EXPECT_LT(took,
              std::chrono::milliseconds(rounds * 3 * kDnsTimeoutMs + 2500));
  }
}

// A fleet larger than one batch of names at a server that is down: it has
// answered nothing, so once kDnsGiveUpAfter questions got no answer the
// rest of the run is not asked, in the later batch too, rather than each
// name waiting out its own time-out.
TEST(CaresResolverTest, AServerThatAnsweredNothingIsGivenUpForTheWholeRun) {
  UdpPort port(true);
  std::unique_ptr<Resolver> resolver = MustResolver(port.Server());
  ASSERT_NE(resolver, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    names.push_back("t" + std::to_string(i) + ".fleet.test");
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<NameFacts> facts =
      LookUpNames(*resolver, names, std::vector<bool>(names.size(), false), 32);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(facts.size(), names.size());
  const std::string not_asked =
      ": not asked: the DNS server answered none of the last " +
      std::to_string(kDnsGiveUpAfter) + " questions";
  std::size_t timed_out = 0;
  for (const NameFacts& one : facts) {
    SCOPED_TRACE(one.name);
    const std::string asked = "A query for " + one.name;
    if (one.failure == asked + ": Timeout while contacting DNS servers") {
      ++timed_out;
    } else {
      EXPECT_EQ(one.failure, asked + not_asked);
    }
    EXPECT_FALSE(one.broken);
  }
  // Three questions a name; those under way when the run of time-outs
  // ended were waited for.
  EXPECT_GE(timed_out, static_cast<std::size_t>(kDnsGiveUpAfter / 3));
  EXPECT_LE(timed_out, static_cast<std::size_t>(2 * kDnsGiveUpAfter / 3 + 1));
  EXPECT_LT(took, std::chrono::milliseconds(3 * kDnsTimeoutMs + 2500));
}

// Runs `command` through the shell; its standard output, or "" and
// `status` -1 when it cannot run.
std::string Output(const std::string& command, int& status) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return text;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    text.append(buffer, got);
  }
  status = pclose(pipe);
  return text;
}

// resolv.conf names no port, so the server listens on port 53 of a
// loopback address of its own, inside a mount namespace where
// /etc/resolv.conf names that address.
TEST(CaresSystemConfigurationTest, UsesTheServerOfResolvConf) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: a mount namespace and port 53";
  }
  int status = 0;
  Output("unshare -m true 2>/dev/null", status);
  if (status != 0) {
    GTEST_SKIP() << "unshare -m is not permitted here";
  }
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> octet(2, 254);
  DnsServerOptions options = Zones();
  options.address = "127.53." + std::to_string(octet(random)) + "." +
                    std::to_string(octet(random));
  options.port = 53;
  DnsServer server(options);
  TempDir dir;
  const std::string resolv_conf =
      dir.Write("resolv.conf", "nameserver " + options.address + "\n");

  const std::string output = Output(
      "unshare -m sh -c 'mount --bind \"$1\" /etc/resolv.conf && "
      "exec \"$2\" via.example.test' sh " +
          resolv_conf + " " OSSIMAR_DNS_PROBE,
      status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "name via.example.test\n"
            "chain via.example.test > policy.svc.test\n"
            "addresses 198.51.100.8\nmissing no\napex no\n"
            "caa at via.example.test\n"
            "  policy.svc.test CAA 0 issue \"letsencrypt.org\"\n"
            "failure \n");
}

}  // namespace
}  // namespace ossimar
