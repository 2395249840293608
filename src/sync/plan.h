#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "fleet/fleet_file.h"
#include "probe/served.h"
#include "util/secret.h"

namespace ossimar {

/// What sync does for a tenant.
enum class SyncAction {
  /// The endpoint serves what the file says already.
  kUnchanged,
  /// The tenant's certificate and key are sent.
  kUpload,
  /// The service is asked for a Let's Encrypt certificate.
  kRequest,
  /// Nothing can be done: the tenant's files are rejected.
  kNone,
};

/// "unchanged", "upload", "request" or "none".
std::string_view ActionName(SyncAction action);

/// The files of a tenant with its own certificate, read and checked.
struct TenantFiles {
  /// What `check` finds in them; its errors carry the code
  /// "check-failed", or "file-unreadable" when a file cannot be read at
  /// all; warnings keep check's codes.
  std::vector<Finding> findings;
  /// The certificate file's text and the key, to be sent; and the DER of
  /// the file's first certificate. A tenant whose endpoint serves that
  /// certificate already sends nothing, and need not keep them
  /// (ForgetTexts).
  std::string certificate;
  SecretString key;
  std::string leaf_der;
  /// The SHA-256 (hex) of the file's first certificate: what the endpoint
  /// must present once the upload took effect.
  std::string leaf_sha256;
};

/// Lets go of what `files` keeps to be sent (the key wiped), keeping the
/// DER of the first certificate when `keep_leaf`; the findings and the
/// digest stay.
void ForgetTexts(TenantFiles& files, bool keep_leaf);

/// Reads the files of `tenant` and checks them as `check` does for its
/// cname, against `roots`, at `now`.
TenantFiles ReadTenantFiles(const FleetTenant& tenant, X509_STORE* roots,
                            std::chrono::system_clock::time_point now);

/// Whether the endpoint presented exactly the leaf whose SHA-256 (hex) is
/// `leaf_sha256`.
bool ServesLeaf(const ProbeResult& probe, const std::string& leaf_sha256);

/// Whether the endpoint presented a certificate that is trusted for its
/// name and valid at `now`.
bool ServesTrustedCertificate(const ProbeResult& probe,
                              std::chrono::system_clock::time_point now);

/// What to do for `tenant`, given what its endpoint showed (`probe`) and,
/// for a tenant with files, what reading them found (`files`; ignored for
/// Let's Encrypt tenants).
SyncAction PlanTenant(const FleetTenant& tenant, const ProbeResult& probe,
                      const TenantFiles& files,
                      std::chrono::system_clock::time_point now);

/// Why a probe does not show the tenant done: "unreachable: ...",
/// "answered 404", "serves another certificate (serial ...)", ...
std::string DescribeProbe(const ProbeResult& probe, const FleetTenant& tenant,
                          const std::string& leaf_sha256,
                          std::chrono::system_clock::time_point now);

}  // namespace ossimar
