#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "x509/shared_certificate.h"

namespace ossimar {

/// What a certificate says about itself, as reports show it. Its bytes
/// are not kept: the digest tells two certificates apart, and a fleet's
/// worth of DER would be kept for nothing.
struct CertificateFacts {
  /// One line, RFC 2253 order ("CN=portal.example,O=Partner").
  std::string subject;
  std::string issuer;
  /// The DNS names of the subjectAltName, as written.
  std::vector<std::string> dns_names;
  /// Upper-case hexadecimal, no separators.
  std::string serial_hex;
  /// Lower-case hexadecimal SHA-256 of the DER bytes: equal for the same
  /// certificate, whatever text it came in.
  std::string sha256_hex;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

/// Reads the DER certificate `der`.
Result<CertificateFacts> DescribeCertificate(std::string_view der);

/// The same for `cert`, already parsed from `der`.
CertificateFacts DescribeCertificate(X509* cert, std::string_view der);

/// Lower-case hexadecimal SHA-256 of `bytes`.
std::string SHA256Hex(std::string_view bytes);

/// Whether `facts` describe the certificate whose SHA-256 (hex) is
/// `sha256_hex`; never when either digest is missing.
inline bool IsCertificate(const CertificateFacts& facts,
                          std::string_view sha256_hex) {
  return !facts.sha256_hex.empty() && facts.sha256_hex == sha256_hex;
}

/// "2027-01-31T12:00:00Z".
std::string RFC3339(std::chrono::system_clock::time_point time);

}  // namespace ossimar
