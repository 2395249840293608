#include <stdlib.h>

#include <string>

#include "trust/trust.h"
#include "util/win32.h"

namespace ossimar {
namespace {

std::string EnvOrEmpty(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value == nullptr ? "" : UTF8FromWide(value);
}

}  // namespace

Trust LoadTrust(const std::string& extra_ca_file) {
  Trust trust;
  // Windows trusts the certificates of its own store. SSL_CERT_FILE
  // replaces the store with a PEM bundle, as it replaces the system's
  // bundle elsewhere. Schannel cannot read a directory of certificates,
  // so SSL_CERT_DIR means nothing here.
  trust.ca_file = EnvOrEmpty(L"SSL_CERT_FILE");
  if (!extra_ca_file.empty()) {
    // Schannel verifies against the store or against a bundle, never both:
    // the bundle holds SSL_CERT_FILE's certificates, if any, and the extra
    // ones.
    JoinCABundle(trust, trust.ca_file, extra_ca_file, RealFileSystem());
  }
  return trust;
}

}  // namespace ossimar
