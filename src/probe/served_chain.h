#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "x509/shared_certificate.h"

namespace ossimar {

/// Why a client that trusts the roots of `roots` refuses the chain an
/// endpoint presented for `domain` at `now` (`leaf_der` its leaf,
/// `chain_der` all it presented, leaf included or not), or "" when it
/// accepts it. Judged as OpenSSL-based clients judge by default: security
/// level 2 (keys of at least 112 bits of strength, no SHA-1 signatures),
/// and only the self-signed roots of `roots` complete the chain: an
/// intermediate this machine happens to hold is no proof that clients
/// have it too; `roots` is set to look issuers up that way from then on.
std::string ServedChainProblem(X509_STORE* roots, const std::string& leaf_der,
                               const std::vector<std::string>& chain_der,
                               std::string domain,
                               std::chrono::system_clock::time_point now);

/// The same for a chain already parsed: `leaf` and the certificates
/// presented with it (`leaf` among them or not).
std::string ServedChainProblem(X509_STORE* roots, X509* leaf,
                               const std::vector<SharedCertificate>& chain,
                               std::string domain,
                               std::chrono::system_clock::time_point now);

}  // namespace ossimar
