#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace ossimar {

// Owners of libcrypto objects.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct EVPKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

/// The reason of libcrypto's most recent error, or `fallback` when it
/// left none; empties libcrypto's error queue either way.
std::string TakeCryptoError(const std::string& fallback);

/// Adds every certificate in the PEM text `pem` to `store`; returns how
/// many were added.
int AddPEMCertificates(X509_STORE* store, const std::string& pem);

}  // namespace ossimar
