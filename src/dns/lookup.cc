#include "dns/lookup.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "util/text.h"

namespace ossimar {

namespace {

// CNAME records followed in a row before giving up, as resolvers do.
constexpr std::size_t kMaxCnames = 16;

std::string Normalized(std::string name) {
  name = LowerASCII(std::move(name));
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
      return "CNAME loop at " + PlainOrQuoted(cname->value);
    }
    if (chain.size() > kMaxCnames) {
      return "more than " + std::to_string(kMaxCnames) +
             " CNAME records in a row from " + PlainOrQuoted(chain.front());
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

  // Nothing more is asked about the name's records; the CAA search, a
  // question of its own, goes on.
  void StopNames(std::string reason, bool broken) {
    facts.failure = std::move(reason);
    facts.broken = broken;
    addresses_done = apex_done = true;
  }
  void FailNames(const DnsQuestion& question, const DnsAnswer& answer) {
    StopNames(QuestionFailure(question, answer),
              answer.failure_kind == DnsAnswer::Failure::kServerFailure);
  }
  void StopCaa(std::string reason) {
    facts.caa_failure = std::move(reason);
    caa_done = true;
  }

  static std::string QuestionFailure(const DnsQuestion& question,
                                     const DnsAnswer& answer) {
    return DnsTypeName(question.type) + " query for " +
           PlainOrQuoted(question.name) + ": " + answer.failure;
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

bool Failed(const DnsAnswer& answer) {
  return answer.outcome == DnsAnswer::Outcome::kFailed;
}

void TakeAddresses(Pursuit& p, const std::vector<DnsQuestion>& questions,
                   const std::vector<DnsAnswer>& answers, const Asked& asked) {
  const DnsAnswer& a = answers[asked.a];
  const DnsAnswer& aaaa = answers[asked.aaaa];
  // Past the name itself too: a chain that cannot be followed leaves the
  // name unresolvable.
  if (Failed(a)) return p.FailNames(questions[asked.a], a);
  if (Failed(aaaa)) return p.FailNames(questions[asked.aaaa], aaaa);
  std::vector<std::string>& chain = p.facts.chain;
  const std::size_t before = chain.size();
  std::vector<DnsRecord> both = a.records;
  both.insert(both.end(), aaaa.records.begin(), aaaa.records.end());
  if (std::string broken = FollowCnames(both, chain); !broken.empty()) {
    // Visitors' resolvers give up on it just the same.
    p.StopNames(std::move(broken), true);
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
  if (Failed(soa)) return p.FailNames(questions[asked.soa], soa);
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
  // Also at a CNAME's target: what is not known there may forbid.
  if (Failed(caa)) {
    p.StopCaa(Pursuit::QuestionFailure(questions[asked.caa], caa));
    return;
  }
  const std::size_t before = p.caa_chain.size();
  if (std::string broken = FollowCnames(caa.records, p.caa_chain);
      !broken.empty()) {
    p.StopCaa(std::move(broken));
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

// Asks `outside` again what `resolver` refused, except about the names
// looked up themselves: their own server must answer for them.
void AskOutsideForRefused(Resolver& outside,
                          const std::set<std::string>& own_names,
                          const std::vector<DnsQuestion>& questions,
                          int parallel, std::vector<DnsAnswer>& answers) {
  std::vector<std::size_t> refused;
  std::vector<DnsQuestion> again;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (Failed(answers[i]) &&
        answers[i].failure_kind == DnsAnswer::Failure::kRefused &&
        own_names.count(questions[i].name) == 0) {
      refused.push_back(i);
      again.push_back(questions[i]);
    }
  }
  if (again.empty()) return;
  std::vector<DnsAnswer> outside_answers = outside.QueryMany(again, parallel);
  for (std::size_t j = 0; j < refused.size() && j < outside_answers.size();
       ++j) {
    answers[refused[j]] = std::move(outside_answers[j]);
  }
}

}  // namespace

std::vector<NameFacts> LookUpNames(Resolver& resolver,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& want_caa,
                                   int parallel) {
  return LookUpNames(resolver, nullptr, names, want_caa, parallel);
}

namespace {

// The answers to questions about names other than those looked up (the
// CNAME target that a fleet's names share, a parent's CAA records), kept
// from one batch of names for the next: such a question is asked once
// for the whole run, as one round asks it once for all its names, and a
// server that did not answer it is not asked it again.
class SharedAnswers {
 public:
  const DnsAnswer* Find(const DnsQuestion& question) const {
    const auto found = kept_.find({question.name, question.type});
    return found == kept_.end() ? nullptr : &found->second;
  }
  void Keep(const DnsQuestion& question, const DnsAnswer& answer) {
    // Names a fleet shares are few; a fleet of distinct targets is not
    // held whole.
    if (kept_.size() < kMaxKept) {
      kept_.try_emplace({question.name, question.type}, answer);
    }
  }
  void Take(SharedAnswers& other) { kept_.merge(other.kept_); }

 private:
  static constexpr std::size_t kMaxKept = 4096;
  std::map<std::pair<std::string, DnsType>, DnsAnswer> kept_;
};

// Looks up names[begin, end) through all their rounds, appending their
// facts to `facts`. A question about a name not looked up that an earlier
// batch asked takes its answer from `earlier`; those this batch asks are
// kept in `kept`.
void LookUpBatch(Resolver& resolver, Resolver* outside,
                 const std::set<std::string>& own_names,
                 const SharedAnswers& earlier, SharedAnswers& kept,
                 const std::vector<std::string>& names,
                 const std::vector<bool>& want_caa, std::size_t begin,
                 std::size_t end, int parallel, std::vector<NameFacts>& facts) {
  std::vector<Pursuit> pursuits(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    Pursuit& p = pursuits[i - begin];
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
    std::vector<DnsAnswer> answers(questions.size());
    std::vector<DnsQuestion> to_ask;
    std::vector<std::size_t> asked_at;  // in `questions`
    for (std::size_t q = 0; q < questions.size(); ++q) {
      const bool own = own_names.count(questions[q].name) > 0;
      if (const DnsAnswer* answer =
              own ? nullptr : earlier.Find(questions[q])) {
        answers[q] = *answer;
      } else {
        to_ask.push_back(questions[q]);
        asked_at.push_back(q);
      }
    }
    if (!to_ask.empty()) {
      std::vector<DnsAnswer> got = resolver.QueryMany(to_ask, parallel);
      if (outside != nullptr) {
        AskOutsideForRefused(*outside, own_names, to_ask, parallel, got);
      }
      for (std::size_t j = 0; j < asked_at.size() && j < got.size(); ++j) {
        if (own_names.count(to_ask[j].name) == 0) kept.Keep(to_ask[j], got[j]);
        answers[asked_at[j]] = std::move(got[j]);
      }
    }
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

  for (Pursuit& p : pursuits) facts.push_back(std::move(p.facts));
}

// Names looked up at once, each batch through all its rounds: a round's
// questions and answers for a fleet of thousands would otherwise be held
// at once, some 2 KB a name. What names outside the batch share is asked
// once (SharedAnswers), and what the resolver knows of its servers (it
// stops asking servers that have answered nothing) carries over from
// batch to batch.
constexpr std::size_t kNamesAtOnce = 512;

}  // namespace

void LookUpNames(Resolver& resolver, Resolver* outside,
                 const std::vector<std::string>& names,
                 const std::vector<bool>& want_caa, int parallel,
                 const NamesLookedUp& took) {
  std::set<std::string> own_names;
  for (const std::string& name : names) own_names.insert(Normalized(name));
  SharedAnswers earlier;
  for (std::size_t begin = 0; begin < names.size(); begin += kNamesAtOnce) {
    SharedAnswers kept;
    std::vector<NameFacts> facts;
    const std::size_t end = std::min(begin + kNamesAtOnce, names.size());
    facts.reserve(end - begin);
    LookUpBatch(resolver, outside, own_names, earlier, kept, names, want_caa,
                begin, end, parallel, facts);
    earlier.Take(kept);
    if (!took(begin, std::move(facts))) return;
  }
}

std::vector<NameFacts> LookUpNames(Resolver& resolver, Resolver* outside,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& want_caa,
                                   int parallel) {
  std::vector<NameFacts> all;
  all.reserve(names.size());
  LookUpNames(resolver, outside, names, want_caa, parallel,
              [&](std::size_t, std::vector<NameFacts> facts) {
                for (NameFacts& one : facts) all.push_back(std::move(one));
                return true;
              });
  return all;
}

}  // namespace ossimar
