// Checks of the private key: that it is sound and belongs to a
// certificate in the file, which makes that certificate the leaf.

#include <openssl/err.h>

#include <algorithm>
#include <memory>

#include "check/checker.h"
#include "x509/crypto.h"

namespace ossimar {

void Checker::CheckKey() {
  if (key_) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr),
        &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_check(context.get()) != 1) {
      Error("key-damaged",
            key_name_ + ": the private key is damaged (" +
                TakeCryptoError("its values do not fit together") +
                "); export it again from where it was made");
      key_.reset();
    }
  }
  if (key_) {
    if (const std::optional<std::size_t> cert = CertOfKey(key_.get())) {
      leaf_ = *cert;
      key_matches_ = true;
    }
    for (std::size_t k = 0; k < other_keys_.size() && !key_matches_; ++k) {
      const std::optional<std::size_t> cert = CertOfKey(other_keys_[k].get());
      if (!cert) continue;
      leaf_ = *cert;
      key_matches_ = true;
      Error("key-multiple",
            key_name_ + ": holds " + std::to_string(other_keys_.size() + 1) +
                " private keys and only the first is used, which belongs "
                "to no certificate in " +
                cert_name_ + "; private key " + std::to_string(k + 2) +
                " belongs to " + Label(certs_[*cert].cert.get()) +
                ": keep only that key in " + key_name_);
    }
    ERR_clear_error();
    if (!key_matches_) {
      Error("key-mismatch",
            key_name_ + ": the private key belongs to no certificate in " +
                cert_name_ +
                "; give the key made with the certificate's request, or "
                "the certificate issued for this key");
    }
  }
  if (!key_matches_) leaf_ = GuessLeaf();
}

// The first certificate in the file for `key`.
std::optional<std::size_t> Checker::CertOfKey(const EVP_PKEY* key) const {
  for (std::size_t i = 0; i < certs_.size(); ++i) {
    const EVP_PKEY* public_key =
        certs_[i].cert ? X509_get0_pubkey(certs_[i].cert.get()) : nullptr;
    if (public_key != nullptr && EVP_PKEY_eq(public_key, key) == 1) return i;
  }
  return std::nullopt;
}

// Without the key: the first certificate that issued none of the others.
std::size_t Checker::GuessLeaf() const {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < certs_.size(); ++i) {
    X509* cert = certs_[i].cert.get();
    if (cert == nullptr) continue;
    if (!first) first = i;
    const bool issues_another =
        std::ranges::any_of(certs_, [&](const Contents::Cert& other) {
          return other.cert && X509_cmp(other.cert.get(), cert) != 0 &&
                 X509_check_issued(cert, other.cert.get()) == X509_V_OK;
        });
    if (!issues_another) return i;
  }
  return first.value_or(0);
}

}  // namespace ossimar
