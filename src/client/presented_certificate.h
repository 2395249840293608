#pragma once

#include <curl/curl.h>

#include <string>

namespace ossimar {

/// The DER bytes of the leaf certificate the server presented during the
/// handshake of the finished transfer `easy`, which must have been set up
/// with CURLOPT_CERTINFO; "" when there was none (plain HTTP, a reused
/// connection) or it does not parse.
std::string PresentedLeafDER(CURL* easy);

}  // namespace ossimar
