#pragma once

#include <curl/curl.h>

#include "trust/trust.h"

namespace ossimar {

/// Sets the TLS options of one transfer: TLS 1.2 at least with no maximum,
/// certificate and host name checks unless `insecure`, no resumed TLS
/// sessions, and exactly the certificates that `trust` names: a bundle or
/// directory named there leaves none of libcurl's built-in ones in force.
CURLcode SetTLSOptions(CURL* easy, const Trust& trust, bool insecure);

/// CURLOPT_SSL_OPTIONS bits that the platform's TLS library needs.
long PlatformSSLOptions();

}  // namespace ossimar
