#include "dns/lookup.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace ossimar {

namespace {

// CNAME records followed in a row before giving up, as resolvers do.
constexpr std::size_t kMaxCnames = 16;

std::string Normalized(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The name and each parent up to the top-level label: RFC 8659 climbs
// towards the root, and nothing is ever published at the root itself.
std::vector<std::string> CaaLevels(const std::string& name) {
  std::vector<std::string> levels{name};
  for (std::size_t dot = name.find('.'); dot != std::string::npos;
       dot = name.find('.', dot + 1)) {
    if (dot + 1 < name.size()) levels.push_back(name.substr(dot + 1));
  }
  return levels;
}

// Follows the answer's CNAME records from the last name of `chain`,
// appending each target. An authoritative server answers only inside its
// zone, so the chain may stop short of its end; a later question goes on.
std::string FollowCnames(const std::vector<DnsRecord>& records,
                         std::vector<std::string>& chain) {
  for (;;) {
    const auto cname = std::find_if(
        records.begin(), records.end(), [&](const DnsRecord& r) {
          return r.type == DnsType::kCNAME && r.owner == chain.back();
        });
    if (cname == records.end()) return "";
    if (std::find(chain.begin(), chain.end(), cname->value) != chain.end()) {
      return "CNAME loop at " + cname->value;
    }
    if (chain.size() > kMaxCnames) {
      return "more than " + std::to_string(kMaxCnames) +
             " CNAME records in a row from " + chain.front();
    }
    chain.push_back(cname->value);
  }
}

std::vector<DnsRecord> OwnedBy(const std::vector<DnsRecord>& records,
                               const std::string& owner, DnsType type) {
  std::vector<DnsRecord> found;
  for (const DnsRecord& r : records) {
    if (r.type == type && r.owner == owner) found.push_back(r);
  }
  return found;
}

// What is still to be asked about one name.
struct Pursuit {
  NameFacts facts;
  bool addresses_done = false;
  bool apex_done = false;
  bool caa_done = true;
  std::vector<std::string> caa_levels;
  std::size_t caa_level = 0;
  // The climb's current level, then the CNAME targets followed from it.
  std::vector<std::string> caa_chain;

  bool done() const { return addresses_done && apex_done && caa_done; }

  // Nothing more is asked about the name.
  void Stop(std::string reason) {
    facts.failure = std::move(reason);
    addresses_done = apex_done = caa_done = true;
  }
  void Fail(const DnsQuestion& question, const std::string& reason) {
    Stop(DnsTypeName(question.type) + " query for " + question.name + ": " +
         reason);
  }
};

// The questions of one round, each asked once however many names need it.
class Round {
 public:
  std::size_t Ask(DnsQuestion question) {
    const auto key = std::make_pair(question.name, question.type);
    const auto [it, added] = index_.try_emplace(key, questions_.size());
    if (added) questions_.push_back(std::move(question));
    return it->second;
  }
  const std::vector<DnsQuestion>& questions() const { return questions_; }

 private:
  std::vector<DnsQuestion> questions_;
  std::map<std::pair<std::string, DnsType>, std::size_t> index_;
};

// Where a name's questions of this round are in the round.
struct Asked {
  std::size_t a = 0;
  std::size_t aaaa = 0;
  std::size_t soa = 0;
  std::size_t caa = 0;
};

// False when the answer is a failure, which then stops the name.
bool Usable(Pursuit& p, const DnsQuestion& question, const DnsAnswer& answer) {
  if (answer.outcome != DnsAnswer::Outcome::kFailed) return true;
  p.Fail(question, answer.failure);
  return false;
}

void TakeAddresses(Pursuit& p, const std::vector<DnsQuestion>& questions,
                   const std::vector<DnsAnswer>& answers, const Asked& asked) {
  const DnsAnswer& a = answers[asked.a];
  const DnsAnswer& aaaa = answers[asked.aaaa];
  std::vector<std::string>& chain = p.facts.chain;
  if (chain.size() > 1) {
    // Past the name itself the chain may leave every zone that the server
    // asked answers for: what is known of the chain stays, and the other
    // questions (CAA) go on.
    for (const auto* answer : {&a, &aaaa}) {
      if (answer->outcome == DnsAnswer::Outcome::kFailed) {
        const DnsQuestion& question = questions[answer == &a ? asked.a : asked.aaaa];
        p.facts.failure = DnsTypeName(question.type) + " query for " +
                          question.name + ": " + answer->failure;
        p.addresses_done = true;
        return;
      }
    }
  }
  if (!Usable(p, questions[asked.a], a) ||
      !Usable(p, questions[asked.aaaa], aaaa)) {
    return;
  }
  const std::size_t before = chain.size();
  std::vector<DnsRecord> both = a.records;
  both.insert(both.end(), aaaa.records.begin(), aaaa.records.end());
  if (std::string broken = FollowCnames(both, chain); !broken.empty()) {
    p.Stop(std::move(broken));
    return;
  }
  for (const auto* answer : {&a, &aaaa}) {
    const DnsType type = answer == &a ? DnsType::kA : DnsType::kAAAA;
    for (const DnsRecord& r : OwnedBy(answer->records, chain.back(), type)) {
      p.facts.addresses.push_back(r.value);
    }
  }
  // A chain that grew without reaching addresses may have left the
  // server's zone: ask its last name next round.
  if (!p.facts.addresses.empty() || chain.size() == before) {
    p.addresses_done = true;
    p.facts.missing = chain.size() == 1 && p.facts.addresses.empty();
  }
}

void TakeApex(Pursuit& p, const std::vector<DnsQuestion>& questions,
              const std::vector<DnsAnswer>& answers, const Asked& asked) {
  const DnsAnswer& soa = answers[asked.soa];
  if (!Usable(p, questions[asked.soa], soa)) return;
  p.facts.apex = !OwnedBy(soa.records, p.facts.name, DnsType::kSOA).empty();
  p.apex_done = true;
}

// Goes on with the CAA search at the next name towards the root.
void ClimbForCaa(Pursuit& p) {
  if (++p.caa_level == p.caa_levels.size()) {
    p.caa_done = true;
  } else {
    p.caa_chain = {p.caa_levels[p.caa_level]};
  }
}

void TakeCaa(Pursuit& p, const std::vector<DnsQuestion>& questions,
             const std::vector<DnsAnswer>& answers, const Asked& asked) {
  const DnsAnswer& caa = answers[asked.caa];
  if (caa.outcome == DnsAnswer::Outcome::kFailed && p.caa_chain.size() > 1) {
    // The target of a CNAME lies outside what the server answers for (an
    // authoritative server refuses other zones): look one level up from
    // the name, as when the target has no CAA records.
    ClimbForCaa(p);
    return;
  }
  if (!Usable(p, questions[asked.caa], caa)) return;
  const std::size_t before = p.caa_chain.size();
  if (std::string broken = FollowCnames(caa.records, p.caa_chain);
      !broken.empty()) {
    p.Stop(std::move(broken));
    return;
  }
  std::vector<DnsRecord> found =
      OwnedBy(caa.records, p.caa_chain.back(), DnsType::kCAA);
  if (!found.empty()) {
    p.facts.caa_owner = p.caa_levels[p.caa_level];
    p.facts.caa = std::move(found);
    p.caa_done = true;
  } else if (p.caa_chain.size() == before) {
    // Nothing here, not even through a CNAME: one level up.
    ClimbForCaa(p);
  }
}

}  // namespace

std::vector<NameFacts> LookUpNames(Resolver& resolver,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& want_caa,
                                   int parallel) {
  std::vector<Pursuit> pursuits(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Pursuit& p = pursuits[i];
    p.facts.name = Normalized(names[i]);
    p.facts.chain = {p.facts.name};
    if (i < want_caa.size() && want_caa[i]) {
      p.caa_done = false;
      p.caa_levels = CaaLevels(p.facts.name);
      p.caa_chain = {p.facts.name};
    }
  }

  for (;;) {
    Round round;
    std::vector<Asked> asked(pursuits.size());
    bool any = false;
    for (std::size_t i = 0; i < pursuits.size(); ++i) {
      const Pursuit& p = pursuits[i];
      if (p.done()) continue;
      any = true;
      if (!p.addresses_done) {
        asked[i].a = round.Ask({p.facts.chain.back(), DnsType::kA});
        asked[i].aaaa = round.Ask({p.facts.chain.back(), DnsType::kAAAA});
      }
      if (!p.apex_done) asked[i].soa = round.Ask({p.facts.name, DnsType::kSOA});
      if (!p.caa_done) {
        asked[i].caa = round.Ask({p.caa_chain.back(), DnsType::kCAA});
      }
    }
    if (!any) break;

    const std::vector<DnsQuestion>& questions = round.questions();
    const std::vector<DnsAnswer> answers =
        resolver.QueryMany(questions, parallel);
    for (std::size_t i = 0; i < pursuits.size(); ++i) {
      Pursuit& p = pursuits[i];
      if (p.done()) continue;
      // The first failure in this order is the one reported.
      const bool addresses = !p.addresses_done;
      const bool apex = !p.apex_done;
      const bool caa = !p.caa_done;
      if (addresses) TakeAddresses(p, questions, answers, asked[i]);
      if (apex && !p.apex_done) TakeApex(p, questions, answers, asked[i]);
      if (caa && !p.caa_done) TakeCaa(p, questions, answers, asked[i]);
    }
  }

  std::vector<NameFacts> facts;
  facts.reserve(pursuits.size());
  for (Pursuit& p : pursuits) facts.push_back(std::move(p.facts));
  return facts;
}

}  // namespace ossimar
