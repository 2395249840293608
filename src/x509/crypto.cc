#include "x509/crypto.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace ossimar {

std::string TakeCryptoError(const std::string& fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string reason = fallback;
  if (code != 0) {
    if (const char* text = ERR_reason_error_string(code); text != nullptr) {
      reason = text;
    }
  }
  ERR_clear_error();
  return reason;
}

int AddPEMCertificates(X509_STORE* store, const std::string& pem) {
  if (pem.size() > INT_MAX) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  int added = 0;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A certificate already in the store is no error.
    X509_STORE_add_cert(store, cert.get());
    ++added;
  }
  ERR_clear_error();
  return added;
}

}  // namespace ossimar
