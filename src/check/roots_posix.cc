/*
 * Builds the store of trusted certificates from the environment's trust settings, adding a bundle
 * first, then a directory, and turning to OpenSSL's default locations only when neither is named.
 */
#include <utility>

#include "check/roots.h"
#include "client/tls.h"
#include "util/file_system.h"

namespace ossimar {

Result<StorePtr> LoadTrustedRoots() {
  StorePtr store(X509_STORE_new());
  if (!store) return Fail("failed to load trusted certificates: out of memory");
  // The environment as the transport reads it: a bundle or a directory
  // named there replaces the system's store.
  const Trust trust = LoadTrust("");
  if (!trust.ca_file.empty()) {
    Result<std::string> pem = RealFileSystem().ReadFile(trust.ca_file);
    if (!pem) {
      return Wrap("failed to load trusted certificates",
                  std::move(pem.error()));
    }
    AddPEMCertificates(store.get(), *pem);
  }
  // This registers the directory for lookups by subject hash, so its certificates are read when a
  // chain needs them, not at this point.
  if (!trust.ca_dir.empty() &&
      X509_STORE_load_path(store.get(), trust.ca_dir.c_str()) != 1) {
    return Fail("failed to load trusted certificates: " +
                TakeCryptoError("cannot use " + trust.ca_dir));
  }
  if (trust.ca_file.empty() && trust.ca_dir.empty() &&
      X509_STORE_set_default_paths(store.get()) != 1) {
    return Fail("failed to load trusted certificates: " +
                TakeCryptoError("no default locations"));
  }
  return store;
}

}  // namespace ossimar
