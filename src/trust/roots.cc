#include "trust/roots.h"

#include <string>
#include <utility>

#include "util/file_system.h"

namespace ossimar {

Result<StorePtr> LoadTrustedRoots() {
  constexpr char kFailed[] = "failed to load trusted certificates";
  StorePtr store(X509_STORE_new());
  if (!store) return Wrap(kFailed, Error("out of memory"));
  // The environment as the transport reads it: a bundle or a directory
  // named there replaces the system's store.
  const Trust trust = LoadTrust("");
  if (!trust.ca_file.empty()) {
    Result<std::string> pem = RealFileSystem().ReadFile(trust.ca_file);
    if (!pem) return Wrap(kFailed, std::move(pem.error()));
    AddPEMCertificates(store.get(), *pem);
  }
  if (Status added = AddPlatformRoots(store.get(), trust); !added) {
    return Wrap(kFailed, std::move(added.error()));
  }
  return store;
}

}  // namespace ossimar
