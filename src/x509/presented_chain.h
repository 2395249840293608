#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "x509/shared_certificate.h"

namespace ossimar {

/// The server's own certificate among the certificates (DER) a server
/// presented, whatever order the TLS library lists them in: the one that
/// issued none of the others and is not a CA. A lone certificate is the
/// leaf whatever it says; when no certificate or several fit, the first
/// that issued none of the others (or the first listed) is taken. "" for
/// an empty list; entries that do not parse are passed over.
std::string LeafOfPresentedChain(const std::vector<std::string>& chain_der);

/// The same choice, as an index into `chain_der`; `parsed`, when it holds
/// one certificate for each entry (the TLS library's own), spares parsing
/// them again. None for an empty list or one that does not parse.
std::optional<std::size_t> LeafOfPresentedChain(
    const std::vector<std::string>& chain_der,
    const std::vector<SharedCertificate>& parsed);

}  // namespace ossimar
