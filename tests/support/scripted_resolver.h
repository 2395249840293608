#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dns/lookup.h"
#include "dns/resolver.h"

namespace ossimar::testing {

/// A Resolver that answers from a table and records every round of
/// questions. A question the table does not hold fails with
/// "unscripted question", so a test sees every question it did not expect.
class ScriptedResolver : public Resolver {
 public:
  /// The answer to `type` at `name` from now on.
  void Answer(const std::string& name, DnsType type, DnsAnswer answer);
  /// Shorthands: records (possibly none), NXDOMAIN, a failure.
  void Records(const std::string& name, DnsType type,
               std::vector<DnsRecord> records);
  void NoSuchName(const std::string& name, DnsType type,
                  std::vector<DnsRecord> records = {});
  void Failure(const std::string& name, DnsType type, std::string reason);
  /// SERVFAIL and REFUSED, in c-ares' words as the program reports them.
  void ServerFailure(const std::string& name, DnsType type);
  void Refused(const std::string& name, DnsType type);

  std::vector<DnsAnswer> QueryMany(const std::vector<DnsQuestion>& questions,
                                   int parallel) override;

  /// Each call of QueryMany: its questions, in order.
  std::vector<std::vector<DnsQuestion>> rounds;
  /// The `parallel` of each call.
  std::vector<int> parallels;

 private:
  std::map<std::pair<std::string, DnsType>, DnsAnswer> table_;
};

/// Records, as a server would put them in an answer section.
DnsRecord ARecord(const std::string& owner, const std::string& address);
DnsRecord AaaaRecord(const std::string& owner, const std::string& address);
DnsRecord CnameRecord(const std::string& owner, const std::string& target);
DnsRecord SoaRecord(const std::string& owner, const std::string& primary);
DnsRecord CaaRecord(const std::string& owner, const std::string& tag,
                    const std::string& value, std::uint8_t flags = 0);

/// One question as text: "CAA example.com".
std::string QuestionText(const DnsQuestion& question);

/// The facts as lines of text, every field named, for whole comparisons:
///   name www.example.com
///   chain www.example.com > t.service.test
///   ...
/// ("caa failure" only when the CAA search failed; "failure [broken]" when
/// the name cannot be resolved).
std::string FactsText(const NameFacts& facts);

}  // namespace ossimar::testing
