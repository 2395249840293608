#pragma once

#include "check/crypto.h"
#include "client/tls.h"
#include "util/error.h"

namespace ossimar {

/// The certificates this machine trusts, as the transport's trust
/// settings name them: the PEM bundle in SSL_CERT_FILE when set; else, on
/// POSIX systems, the hashed directory in SSL_CERT_DIR or OpenSSL's
/// default locations, and on Windows the certificates of the ROOT store.
Result<StorePtr> LoadTrustedRoots();

/// The platform's part of LoadTrustedRoots: adds to `store` what the
/// platform trusts beside the bundle in `trust.ca_file`, which has been
/// added already.
Status AddPlatformRoots(X509_STORE* store, const Trust& trust);

}  // namespace ossimar
