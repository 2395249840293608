#pragma once

#include <string>
#include <vector>

#include "check/check.h"
#include "check/contents.h"
#include "x509/crypto.h"

namespace ossimar {

/// What the certificate and key files yield for the checks.
struct CheckInputs {
  /// The file that holds the certificates, and the key file: swapped when
  /// the user swapped them.
  std::string cert_name;
  std::string key_name;
  /// The certificate blocks in file order; damaged ones without `cert`.
  std::vector<Contents::Cert> certs;
  /// The first usable private key, or null.
  KeyPtr key;
  /// The usable private keys after the first, which nothing uses.
  std::vector<KeyPtr> other_keys;
};

/// Reads `cert` and `key` (null when no key file was given) and appends to
/// `findings` what is wrong with the files themselves: missing, empty, a
/// directory, another form than PEM, an encrypted or unreadable key, the
/// two files swapped.
CheckInputs ReadCheckInputs(const InputFile& cert, const InputFile* key,
                            std::vector<Finding>& findings);

}  // namespace ossimar
