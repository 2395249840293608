#pragma once

#include <openssl/x509.h>

#include "trust/trust.h"
#include "util/error.h"
#include "x509/crypto.h"

namespace ossimar {

/// The certificates this machine trusts, as LoadTrust names them: the PEM
/// bundle in SSL_CERT_FILE and the hashed directory in SSL_CERT_DIR when
/// either is set; else, on POSIX systems, OpenSSL's default locations, and
/// on Windows the certificates of the ROOT store.
Result<StorePtr> LoadTrustedRoots();

/// The platform's part of LoadTrustedRoots: adds to `store` what the
/// platform trusts beside the bundle in `trust.ca_file`, which has been
/// added already.
Status AddPlatformRoots(X509_STORE* store, const Trust& trust);

}  // namespace ossimar
