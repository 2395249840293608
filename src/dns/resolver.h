#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ossimar {

/// The record types that `status` asks for.
enum class DnsType : std::uint16_t {
  kA = 1,
  kCNAME = 5,
  kSOA = 6,
  kAAAA = 28,
  kCAA = 257,
};

/// The type's mnemonic ("CNAME"), or "TYPE<n>" for any other number.
inline std::string DnsTypeName(DnsType type) {
  switch (type) {
    case DnsType::kA:
      return "A";
    case DnsType::kCNAME:
      return "CNAME";
    case DnsType::kSOA:
      return "SOA";
    case DnsType::kAAAA:
      return "AAAA";
    case DnsType::kCAA:
      return "CAA";
  }
  return "TYPE" + std::to_string(static_cast<int>(type));
}

/// One record of an answer section.
struct DnsRecord {
  /// The owner name, lower case, without the final dot.
  std::string owner;
  DnsType type = DnsType::kA;
  /// A, AAAA: the address as text; CNAME: the target name (lower case, no
  /// final dot); SOA: the primary server's name; CAA: the value.
  std::string value;
  /// CAA only: the flags and the tag ("issue", "issuewild", "iodef", ...).
  std::uint8_t caa_flags = 0;
  std::string caa_tag{};

  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

/// One question: a name and a record type.
struct DnsQuestion {
  std::string name;
  DnsType type = DnsType::kA;

  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

/// What the resolver answered to one question.
struct DnsAnswer {
  enum class Outcome {
    /// The name exists; `records` holds the answer section (possibly
    /// without a record of the asked type: no data).
    kAnswered,
    /// NXDOMAIN: the name does not exist.
    kNoSuchName,
    /// SERVFAIL, REFUSED, a time-out, an unreachable server...
    kFailed,
  };
  /// What kind of failure, when kFailed.
  enum class Failure {
    /// No usable answer came: a time-out, an unreachable server, a
    /// malformed message. Nothing is known about the name.
    kNoAnswer,
    /// SERVFAIL: the server says the name cannot be resolved.
    kServerFailure,
    /// REFUSED: the server does not answer for the name (an authoritative
    /// server asked about a name outside its zones).
    kRefused,
  };
  Outcome outcome = Outcome::kFailed;
  std::vector<DnsRecord> records{};
  /// Why, when kFailed: the resolver library's words.
  std::string failure{};
  Failure failure_kind = Failure::kNoAnswer;
};

/// The seam to DNS: c-ares in the program, a scripted one in unit tests.
class Resolver {
 public:
  virtual ~Resolver() = default;
  /// Asks every question, at most `parallel` (at least 1) at once, on the
  /// calling thread; answers in the order of `questions`. Every question
  /// ends within a bounded time.
  virtual std::vector<DnsAnswer> QueryMany(
      const std::vector<DnsQuestion>& questions, int parallel) = 0;
};

}  // namespace ossimar
