#include "support/scripted_resolver.h"

namespace ossimar::testing {

namespace {

DnsRecord Record(const std::string& owner, DnsType type,
                 const std::string& value) {
  DnsRecord record;
  record.owner = owner;
  record.type = type;
  record.value = value;
  return record;
}

std::string Joined(const std::vector<std::string>& items,
                   const std::string& separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

}  // namespace

void ScriptedResolver::Answer(const std::string& name, DnsType type,
                              DnsAnswer answer) {
  table_[{name, type}] = std::move(answer);
}

void ScriptedResolver::Records(const std::string& name, DnsType type,
                               std::vector<DnsRecord> records) {
  DnsAnswer answer;
  answer.outcome = DnsAnswer::Outcome::kAnswered;
  answer.records = std::move(records);
  Answer(name, type, std::move(answer));
}

void ScriptedResolver::NoSuchName(const std::string& name, DnsType type,
                                  std::vector<DnsRecord> records) {
  DnsAnswer answer;
  answer.outcome = DnsAnswer::Outcome::kNoSuchName;
  answer.records = std::move(records);
  Answer(name, type, std::move(answer));
}

void ScriptedResolver::Failure(const std::string& name, DnsType type,
                               std::string reason) {
  DnsAnswer answer;
  answer.outcome = DnsAnswer::Outcome::kFailed;
  answer.failure = std::move(reason);
  Answer(name, type, std::move(answer));
}

void ScriptedResolver::ServerFailure(const std::string& name, DnsType type) {
  DnsAnswer answer;
  answer.failure = "DNS server returned general failure (SERVFAIL)";
  answer.failure_kind = DnsAnswer::Failure::kServerFailure;
  Answer(name, type, std::move(answer));
}

void ScriptedResolver::Refused(const std::string& name, DnsType type) {
  DnsAnswer answer;
  answer.failure = "DNS server refused query (REFUSED)";
  answer.failure_kind = DnsAnswer::Failure::kRefused;
  Answer(name, type, std::move(answer));
}

std::vector<DnsAnswer> ScriptedResolver::QueryMany(
    const std::vector<DnsQuestion>& questions, int parallel) {
  rounds.push_back(questions);
  parallels.push_back(parallel);
  std::vector<DnsAnswer> answers;
  for (const DnsQuestion& q : questions) {
    const auto it = table_.find({q.name, q.type});
    if (it != table_.end()) {
      answers.push_back(it->second);
    } else {
      DnsAnswer unscripted;
      unscripted.failure = "unscripted question";
      answers.push_back(unscripted);
    }
  }
  return answers;
}

DnsRecord ARecord(const std::string& owner, const std::string& address) {
  return Record(owner, DnsType::kA, address);
}

DnsRecord AaaaRecord(const std::string& owner, const std::string& address) {
  return Record(owner, DnsType::kAAAA, address);
}

DnsRecord CnameRecord(const std::string& owner, const std::string& target) {
  return Record(owner, DnsType::kCNAME, target);
}

DnsRecord SoaRecord(const std::string& owner, const std::string& primary) {
  return Record(owner, DnsType::kSOA, primary);
}

DnsRecord CaaRecord(const std::string& owner, const std::string& tag,
                    const std::string& value, std::uint8_t flags) {
  DnsRecord record = Record(owner, DnsType::kCAA, value);
  record.caa_tag = tag;
  record.caa_flags = flags;
  return record;
}

std::string QuestionText(const DnsQuestion& question) {
  return DnsTypeName(question.type) + " " + question.name;
}

std::string FactsText(const NameFacts& facts) {
  std::string text = "name " + facts.name + "\n";
  text += "chain " + Joined(facts.chain, " > ") + "\n";
  text += "addresses " + Joined(facts.addresses, " ") + "\n";
  text += std::string("missing ") + (facts.missing ? "yes" : "no") + "\n";
  text += std::string("apex ") + (facts.apex ? "yes" : "no") + "\n";
  text += "caa at " + facts.caa_owner + "\n";
  for (const DnsRecord& r : facts.caa) {
    text += "  " + r.owner + " CAA " + std::to_string(r.caa_flags) + " " +
            r.caa_tag + " \"" + r.value + "\"\n";
  }
  if (!facts.caa_failure.empty()) {
    text += "caa failure " + facts.caa_failure + "\n";
  }
  text += std::string("failure ") + (facts.broken ? "[broken] " : "") +
          facts.failure + "\n";
  return text;
}

}  // namespace ossimar::testing
