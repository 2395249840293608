#include "client/tls.h"

#include <utility>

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
  if (!trust.ca_bundle.empty()) {
    curl_blob blob{const_cast<char*>(trust.ca_bundle.data()),
                   trust.ca_bundle.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  } else if (!trust.ca_file.empty()) {
    set(CURLOPT_CAINFO, trust.ca_file.c_str());
  }
  if (!trust.ca_dir.empty()) set(CURLOPT_CAPATH, trust.ca_dir.c_str());
  if (trust.ssl_options != 0) set(CURLOPT_SSL_OPTIONS, trust.ssl_options);
  return rc;
}

void JoinCABundle(Trust& trust, const std::string& base_file,
                  const std::string& extra_ca_file, FileSystem& file_system) {
  if (!base_file.empty()) {
    if (Result<std::string> base = file_system.ReadFile(base_file); base) {
      trust.ca_bundle = std::move(*base);
      trust.ca_bundle += '\n';
    }
  }
  Result<std::string> extra = file_system.ReadFile(extra_ca_file);
  if (extra) {
    trust.ca_bundle += *extra;
  } else {
    trust.error =
        Error::Wrap("failed to load CA file", std::move(extra.error()));
  }
}

}  // namespace ossimar
