#include "client/tls.h"

namespace ossimar {

CURLcode SetTLSOptions(CURL* easy, const Trust& trust, bool insecure) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                              static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  set(CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  // Every new connection makes a full handshake and has its certificate
  // checked: a resumed session would carry what an earlier connection was
  // shown, even one whose name check failed.
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);

  // libcurl keeps its built-in bundle and CA folder beside what it is
  // given, unless they are cleared: a store that is named replaces the
  // system's one, so that the transport trusts what `check` trusts.
  const bool replaced = !trust.UsesSystemStore();
  if (!trust.ca_bundle.empty()) {
    curl_blob blob{const_cast<char*>(trust.ca_bundle.data()),
                   trust.ca_bundle.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!trust.ca_file.empty() && trust.ca_bundle.empty()) {
    set(CURLOPT_CAINFO, trust.ca_file.c_str());
  } else if (replaced) {
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  }
  if (!trust.ca_dir.empty()) {
    set(CURLOPT_CAPATH, trust.ca_dir.c_str());
  } else if (replaced && rc == CURLE_OK) {
    // A TLS library that reads no CA folder (Schannel) has none to clear.
    const CURLcode cleared = curl_easy_setopt(
        easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (cleared != CURLE_NOT_BUILT_IN) rc = cleared;
  }
  if (const long options = PlatformSSLOptions(); options != 0) {
    set(CURLOPT_SSL_OPTIONS, options);
  }
  return rc;
}

}  // namespace ossimar
