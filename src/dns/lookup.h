#pragma once

#include <cstddef>
#include <functional>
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
  /// When not empty: the lookup of the name's records (CNAME chain,
  /// addresses, apex) failed, for this reason, and the facts above are
  /// incomplete. It names the first question that failed ("AAAA query for
  /// example.com: DNS server returned general failure (SERVFAIL)") or the
  /// broken chain ("CNAME loop at a.example.com").
  std::string failure{};
  /// With `failure`: the answers say that the name cannot be resolved (a
  /// CNAME loop or too long a chain, SERVFAIL for a name of the chain), so
  /// visitors cannot resolve it either; false for a time-out or a network
  /// failure, which says nothing about the name.
  bool broken = false;
  /// The relevant CAA record set (RFC 8659): the records of the first
  /// name, climbing from `name` up to its top-level label, that has any,
  /// a CNAME at that name followed; only gathered when asked for.
  /// `caa_owner` is that name ("" when none has any); the records keep
  /// their own owners, which differ when a CNAME led elsewhere.
  std::string caa_owner{};
  std::vector<DnsRecord> caa{};
  /// When not empty: the CAA search failed, for this reason (the first
  /// question that failed, or a CNAME loop), and `caa` says nothing.
  std::string caa_failure{};
};

/// Gathers the facts for every name in `names`, asking `resolver` at most
/// `parallel` questions at once; CAA only for names whose `want_caa` entry
/// is true (`want_caa` has one entry per name). Results are in the order
/// of `names`.
std::vector<NameFacts> LookUpNames(Resolver& resolver,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& want_caa,
                                   int parallel);

/// As above; a question that `resolver` refuses (an authoritative server
/// asked about a name outside its zones: a CNAME's target in another
/// zone, a parent's CAA records) is asked of `outside` (the system's
/// resolver) when given, unless it is about one of `names` itself.
std::vector<NameFacts> LookUpNames(Resolver& resolver, Resolver* outside,
                                   const std::vector<std::string>& names,
                                   const std::vector<bool>& want_caa,
                                   int parallel);

/// Takes the facts of the names from `first` on, a batch at a time in the
/// order of the names; returns false to stop the look-up there.
using NamesLookedUp =
    std::function<bool(std::size_t first, std::vector<NameFacts> facts)>;

/// The same, handing the facts to `took` as each batch of names is done
/// rather than holding a fleet's worth of them.
void LookUpNames(Resolver& resolver, Resolver* outside,
                 const std::vector<std::string>& names,
                 const std::vector<bool>& want_caa, int parallel,
                 const NamesLookedUp& took);

}  // namespace ossimar
