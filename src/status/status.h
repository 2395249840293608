#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "dns/lookup.h"
#include "dns/resolver.h"
#include "expiry/expiry.h"
#include "findings/finding.h"
#include "probe/served.h"

namespace ossimar {

/// One branded domain to look at.
struct StatusTarget {
  std::string cname;
  /// Only for fleets: shown with the domain.
  std::string tenant_id;
  /// The certificate file whose first certificate should be served;
  /// empty when none is known.
  std::string cert_file;
  /// The service obtains the certificate from Let's Encrypt: CAA matters.
  bool letsencrypt = false;
};

/// Everything found about one domain.
struct DomainReport {
  StatusTarget target;
  NameFacts dns;
  std::optional<ProbeResult> served;
  /// Whether the served leaf is the file's first certificate; none when
  /// there is no file or nothing was served.
  std::optional<bool> matches_file;
  /// The end of the file's first certificate, when the file was read.
  std::optional<std::chrono::system_clock::time_point> file_not_after;
  /// What the revocation lists say of the file's first certificate, when
  /// it names any and they were asked.
  std::optional<RevocationVerdict> file_revocation;
  std::vector<Finding> findings;
};

/// How `status` runs.
struct StatusOptions {
  /// Probes and DNS questions at once.
  int parallel = 16;
  /// JSON Lines instead of text.
  bool json = false;
  /// A fleet: blocks per tenant and a closing count.
  bool fleet = false;
  /// How long each probe of a branded endpoint may take.
  TimeLimits probe_limits = ProbeLimits();
  /// When a served certificate's coming expiry is reported.
  ExpiryPolicy expiry{};
  /// Look the served certificates and the files' up in their CAs'
  /// revocation lists.
  bool revocation = true;
  /// Write no report: `observe` takes them for another form of output.
  bool silent = false;
  /// Called with each domain's report once it is judged, when set.
  std::function<void(const DomainReport&)> observe{};
};

/// Looks at every domain of `targets` without signing in: asks the entry
/// host at `host_url` which data centre serves `user`, then checks DNS
/// through `resolver` (and `outside`, when given, for the names that
/// `resolver` refuses: see LookUpNames) and probes the branded endpoint, at
/// most `options.parallel` at once. The served chain is always judged
/// against this machine's trust store, whatever `client` checks of its own.
/// Writes the reports to `out`; returns
/// whether no report holds an error, or the failure that kept the checks
/// from running.
Result<bool> reportStatus(HTTPClient& client, Resolver& resolver,
                          Resolver* outside, const std::string& user, const std::string& host_url,
                          const std::vector<StatusTarget>& targets,
                          const StatusOptions& options,
                          std::chrono::system_clock::time_point now,
                          std::ostream& out);

}  // namespace ossimar
