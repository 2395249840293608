#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "trust/trust.h"

namespace ossimar {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

Trust LoadTrust(const std::string& extra_ca_file) {
  Trust trust;
  // OpenSSL's own convention for naming a trust store; libcurl's built-in
  // bundle path ignores it.
  trust.ca_file = EnvOrEmpty("SSL_CERT_FILE");
  trust.ca_dir = EnvOrEmpty("SSL_CERT_DIR");
  if (!extra_ca_file.empty()) {
    // TLS libraries take one bundle: join the trusted one and the extra
    // one. The system's bundle is where OpenSSL keeps it by default.
    JoinCABundle(
        trust,
        trust.UsesSystemStore() ? X509_get_default_cert_file() : trust.ca_file,
        extra_ca_file, RealFileSystem());
  }
  return trust;
}

}  // namespace ossimar
