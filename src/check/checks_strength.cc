// Checks of strength and purpose below the root: key type and size,
// signature digest, extended key usage, and a CA certificate as leaf.

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "check/checker.h"
#include "x509/certificate_names.h"

namespace ossimar {

void Checker::CheckStrength() {
  for (std::size_t i = 0; i < below_root_; ++i) {
    X509* cert = chain_[i].get();
    const std::string fix = i == 0 ? "make a new key and certificate"
                                   : "get the CA's current intermediate "
                                     "certificate";
    CheckPublicKey(cert, fix);
    const char* weak =
        HasRefusedDigest(cert) ? SignatureDigestName(cert) : nullptr;
    if (weak != nullptr) {
      Error("signature-weak",
            Label(cert) + " is signed with " + weak +
                ", which browsers refuse; " +
                (i == 0 ? "have it reissued with SHA-256" : fix));
    }
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) &
                                          (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
      Error("cert-purpose",
            Label(cert) +
                " has an extended key usage without serverAuth, so "
                "browsers refuse it for a web server; " +
                (i == 0 ? "get a certificate for TLS web servers" : fix));
    }
    if (i == 0 && (flags & EXFLAG_CA) != 0) {
      Error("cert-is-ca",
            Label(cert) +
                " is a CA certificate (basicConstraints CA:TRUE), which "
                "browsers refuse as a server's certificate; get a server "
                "(end-entity) certificate");
    }
  }
  ERR_clear_error();
}

void Checker::CheckPublicKey(X509* cert, const std::string& fix) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    Error("key-unreadable",
          Label(cert) + " has a public key that cannot be read; " + fix);
    return;
  }
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
    const char* name = EVP_PKEY_get0_type_name(key);
    const std::string kind = type == EVP_PKEY_ED25519 ? "an Ed25519"
                             : type == EVP_PKEY_ED448 ? "an Ed448"
                             : type == EVP_PKEY_DSA   ? "a DSA"
                             : name != nullptr ? "a " + PlainOrQuoted(name)
                                               : "an unknown type of";
    Error("key-type",
          Label(cert) + " has " + kind +
              " key; browsers and public CAs take RSA and ECDSA keys only: " +
              fix);
  } else if (type == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) < 2048) {
    Error("key-weak",
          Label(cert) + " has a " + std::to_string(EVP_PKEY_get_bits(key)) +
              "-bit RSA key; browsers need 2048 bits at least: " + fix);
  } else if (type == EVP_PKEY_EC) {
    char group[80] = "";
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) {
      std::snprintf(group, sizeof group, "%s", "explicit parameters");
    }
    const std::string curve = group;
    if (curve != "prime256v1" && curve != "secp384r1" && curve != "secp521r1") {
      Error("key-type",
            Label(cert) + " has an EC key on the curve " +
                PlainOrQuoted(curve) +
                "; browsers accept P-256, P-384 and P-521 only: " + fix);
    }
  }
}

}  // namespace ossimar
