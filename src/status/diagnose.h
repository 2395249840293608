#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "dns/lookup.h"
#include "expiry/expiry.h"
#include "findings/finding.h"
#include "probe/served.h"

namespace ossimar {

/// What is wrong with the DNS of `facts.name` for serving it through the
/// branded host named `target`; with `letsencrypt`, also whether its CAA
/// records let Let's Encrypt issue for it.
std::vector<Finding> DiagnoseDNS(const NameFacts& facts,
                                 const std::string& target, bool letsencrypt);

/// What the certificate a domain holds on disk is, for the comparison
/// with the served one.
struct ExpectedCertificate {
  /// The file, as the user named it.
  std::string file;
  CertificateFacts facts;
};

/// What is wrong with what the branded endpoint served for `cname` at
/// `now`; `expected` is the certificate the admin holds, when known; a
/// coming expiry is judged by `policy`.
std::vector<Finding> DiagnoseServed(const std::string& cname,
                                    const ProbeResult& probe,
                                    const ExpectedCertificate* expected,
                                    const ExpiryPolicy& policy,
                                    std::chrono::system_clock::time_point now);

/// Whether the CAA records `caa` (a relevant record set) let the CA whose
/// issuer domain is `ca` issue a certificate for a name that is not a
/// wildcard.
bool CAAAllows(const std::vector<DnsRecord>& caa, const std::string& ca);

}  // namespace ossimar
