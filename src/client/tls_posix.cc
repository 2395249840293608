#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "client/tls.h"

namespace ossimar {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The CA bundle libcurl uses when it is given none.
std::string DefaultCAFile() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                           &curl_easy_cleanup);
  char* path = nullptr;
  if (easy &&
      curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    return path;
  }
  return "";
}

}  // namespace

Trust LoadTrust(const std::string& extra_ca_file) {
  Trust trust;
  // OpenSSL's own convention for naming a trust store; libcurl's built-in
  // bundle path ignores it.
  trust.ca_file = EnvOrEmpty("SSL_CERT_FILE");
  trust.ca_dir = EnvOrEmpty("SSL_CERT_DIR");
  if (!extra_ca_file.empty()) {
    // libcurl takes one bundle: join the system's and the extra one.
    JoinCABundle(trust, trust.ca_file.empty() ? DefaultCAFile() : trust.ca_file,
                 extra_ca_file, RealFileSystem());
  }
  return trust;
}

}  // namespace ossimar
