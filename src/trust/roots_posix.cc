#include "trust/roots.h"

namespace ossimar {

Status AddPlatformRoots(X509_STORE* store, const Trust& trust) {
  if (!trust.ca_dir.empty() &&
      X509_STORE_load_path(store, trust.ca_dir.c_str()) != 1) {
    return Fail(TakeCryptoError("cannot use " + trust.ca_dir));
  }
  if (trust.UsesSystemStore() && X509_STORE_set_default_paths(store) != 1) {
    return Fail(TakeCryptoError("no default locations"));
  }
  return {};
}

}  // namespace ossimar
