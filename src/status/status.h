#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "dns/lookup.h"
#include "dns/resolver.h"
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

/// How `status` runs.
struct StatusOptions {
  bool insecure = false;
  /// Probes and DNS questions at once.
  int parallel = 16;
  /// JSON Lines instead of text.
  bool json = false;
  /// A fleet: blocks per tenant and a closing count.
  bool fleet = false;
  /// How long each probe of a branded endpoint may take.
  TimeLimits probe_limits = ProbeLimits();
};

/// Everything found about one domain.
struct DomainReport {
  StatusTarget target;
  NameFacts dns;
  std::optional<ProbeResult> served;
  /// Whether the served leaf is the file's first certificate; none when
  /// there is no file or nothing was served.
  std::optional<bool> matches_file;
  std::vector<Finding> findings;
};

/// Looks at every domain of `targets` without signing in: asks the entry
/// host at `host_url` which data centre serves `user`, then checks DNS
/// through `resolver` and probes the branded endpoint, at most
/// `options.parallel` at once. Writes the reports to `out`; returns
/// whether no report holds an error, or the failure that kept the checks
/// from running.
Result<bool> reportStatus(HTTPClient& client, Resolver& resolver,
                          const std::string& user, const std::string& host_url,
                          const std::vector<StatusTarget>& targets,
                          const StatusOptions& options,
                          std::chrono::system_clock::time_point now,
                          std::ostream& out);

}  // namespace ossimar
