#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace ossimar {

/// The DER bytes of every certificate the server presented during the
/// handshake of the finished transfer `easy`, in the order the TLS library
/// lists them (which is not always the leaf first); `easy` must have been
/// set up with CURLOPT_CERTINFO. Empty when there were none (plain HTTP, a
/// reused connection); a certificate that does not parse is left out.
std::vector<std::string> PresentedChainDER(CURL* easy);

}  // namespace ossimar
