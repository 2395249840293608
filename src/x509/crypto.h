#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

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
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
// A stack that owns its certificates.
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const {
    sk_X509_pop_free(stack, X509_free);
  }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

/// The reason of libcrypto's most recent error, or `fallback` when it
/// left none; empties libcrypto's error queue either way.
std::string TakeCryptoError(const std::string& fallback);

/// Adds every certificate in the PEM text `pem` to `store`; returns how
/// many were added.
int AddPEMCertificates(X509_STORE* store, const std::string& pem);

}  // namespace ossimar
