#pragma once

#include <string>
#include <vector>

namespace ossimar {

/// The server's own certificate among the certificates (DER) a server
/// presented, whatever order the TLS library lists them in: the one that
/// issued none of the others and is not a CA. A lone certificate is the
/// leaf whatever it says; when no certificate or several fit, the first
/// that issued none of the others (or the first listed) is taken. "" for
/// an empty list; entries that do not parse are passed over.
std::string LeafOfPresentedChain(const std::vector<std::string>& chain_der);

}  // namespace ossimar
