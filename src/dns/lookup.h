#pragma once

#include <string>
#include <vector>

#include "dns/resolver.h"

namespace ossimar {

/// What DNS says about one name, gathered for `status`.
struct NameFacts {
  /// The name asked for (lower case, no final dot).
  std::string name{};
  /// The name, then every CNAME target followed, in order.
  std::vector<std::string> chain{};
  /// The A and AAAA addresses of the last name of the chain.
  std::vector<std::string> addresses{};
  /// NXDOMAIN for the name, or no CNAME, A or AAAA record at all.
  bool missing = false;
  /// The name is a zone apex (it owns an SOA record), so it cannot hold a
  /// CNAME.
  bool apex = false;
  /// When not empty: the resolver failed, for this reason, and the facts
  /// above are incomplete. It names the first question that failed ("CAA
  /// query for example.com: DNS server returned general failure
  /// (SERVFAIL)") or the broken chain ("CNAME loop at a.example.com").
  std::string failure{};
  /// The relevant CAA record set (RFC 8659): the records of the first
  /// name, climbing from `name` up to its top-level label, that has any,
  /// a CNAME at that name followed; only gathered when asked for.
  /// `caa_owner` is that name ("" when none has any); the records keep
  /// their own owners, which differ when a CNAME led elsewhere.
  std::string caa_owner{};
  std::vector<DnsRecord> caa{};
};

/// Gathers the facts for every name in `names`, asking `resolver` at most
/// `parallel` questions at once; CAA only for names whose `want_caa` entry
/// is true (`want_caa` has one entry per name). Results are in the order
/// of `names`.
std::vector<NameFacts> LookUpNames(Resolver& resolver,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& want_caa,
                                   int parallel);

}  // namespace ossimar
