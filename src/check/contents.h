#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "x509/crypto.h"

namespace ossimar {

/// What the bytes of a certificate or key file turned out to hold.
struct Contents {
  enum class Form {
    kEmpty,
    kPEM,
    kUTF16,
    kPKCS12,
    kDERCertificate,
    kDERKey,
    kDEREncryptedKey,
    kDERPKCS7,
    kDERRequest,
    kUnknown,
  };
  /// One certificate block, in file order; a damaged block keeps its place
  /// with a null `cert` and the reason in `damage`.
  struct Cert {
    X509Ptr cert;
    std::string damage;
  };

  Form form = Form::kUnknown;
  std::vector<Cert> certs;
  /// Private keys that parsed, in file order.
  std::vector<KeyPtr> keys;
  int encrypted_keys = 0;
  int damaged_keys = 0;
  /// Why the first damaged key did not parse.
  std::string key_damage;
  int public_keys = 0;
  int requests = 0;
  int pkcs7 = 0;
  /// A block whose Base64 or end line is broken; reading stopped there.
  bool broken = false;
};

/// Reads PEM blocks of certificates and keys, or recognises the other forms
/// that people save certificates and keys in.
Contents ReadContents(std::string_view data);

}  // namespace ossimar
