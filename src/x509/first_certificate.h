#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "x509/shared_certificate.h"

namespace ossimar {

/// The DER bytes of the first certificate in `pem_text`: the first
/// "CERTIFICATE" block, with any text or other blocks before it skipped.
/// Fails when there is no such block or it does not parse.
Result<std::string> FirstCertificateDER(std::string_view pem_text);

/// The same certificate parsed, with its DER bytes.
struct ParsedCertificate {
  SharedCertificate cert;
  std::string der;
};
Result<ParsedCertificate> FirstCertificate(std::string_view pem_text);

/// The DER bytes of every "CERTIFICATE" block in `pem_text` that parses,
/// in their order.
std::vector<std::string> CertificatesDER(std::string_view pem_text);

}  // namespace ossimar
