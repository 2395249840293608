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
  /// Its DER, kept only when it may name revocation lists.
  std::string listed_der{};
};

/// What is wrong with what the branded endpoint served for `domain` at
/// `now`; `expected` is the certificate the admin holds, when known; a
/// coming expiry is judged by `policy`. `fleet`: the domain is a tenant of
/// a fleet file, whose certificates `ossimar sync` uploads; else the
/// advice is `ossimar set`.
std::vector<Finding> DiagnoseServed(const std::string& domain,
                                    const ProbeResult& probe,
                                    const ExpectedCertificate* expected,
                                    const ExpiryPolicy& policy,
                                    std::chrono::system_clock::time_point now,
                                    bool fleet = false);

/// What a relevant CAA record set (RFC 8659, RFC 8657) says about the CA
/// whose issuer domain is `ca` issuing a certificate for a name that is
/// not a wildcard, when it validates as the service does: http-01 or
/// tls-alpn-01 through the CNAME to the branded host.
struct CAAJudgement {
  /// The critical properties the CA does not know: each forbids issuance
  /// whatever else the set holds.
  std::vector<DnsRecord> unknown_critical;
  /// Whether the set's issue properties let the CA issue (none at all, or
  /// one for `ca` whose parameters let the service validate).
  bool issue_allows = true;
  /// The CA's issue properties whose validationmethods leave out both of
  /// the service's methods.
  std::vector<DnsRecord> other_methods;
  /// When the only issue properties that let the CA issue name one ACME
  /// account each (accounturi): those properties. Then only that account
  /// may have certificates issued.
  std::vector<DnsRecord> named_accounts;

  bool allows() const { return unknown_critical.empty() && issue_allows; }
};
CAAJudgement JudgeCAA(const std::vector<DnsRecord>& caa,
                      const std::string& ca);

/// Whether the CAA records `caa` (a relevant record set) let the CA whose
/// issuer domain is `ca` issue a certificate for a name that is not a
/// wildcard, for some account.
bool CAAAllows(const std::vector<DnsRecord>& caa, const std::string& ca);

}  // namespace ossimar
