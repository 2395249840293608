#include <windows.h>
// After windows.h, whose types it needs.
#include <wincrypt.h>

#include <utility>

#include "check/roots.h"
#include "client/tls.h"
#include "util/file_system.h"
#include "util/win32.h"

namespace ossimar {

Result<StorePtr> LoadTrustedRoots() {
  StorePtr store(X509_STORE_new());
  if (!store) return Fail("failed to load trusted certificates: out of memory");
  const Trust trust = LoadTrust("");
  if (!trust.ca_file.empty()) {
    Result<std::string> pem = RealFileSystem().ReadFile(trust.ca_file);
    if (!pem) {
      return Wrap("failed to load trusted certificates",
                  std::move(pem.error()));
    }
    AddPEMCertificates(store.get(), *pem);
    return store;
  }
  // The roots Windows itself trusts. OpenSSL's own default locations are
  // never used here: on Windows they name folders that users may write to.
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return Wrap("failed to load trusted certificates",
                Error::Wrap("open the Windows ROOT store",
                            Error(WindowsErrorMessage(GetLastError()))));
  }
  PCCERT_CONTEXT context = nullptr;
  while ((context = CertEnumCertificatesInStore(roots, context)) != nullptr) {
    const unsigned char* der = context->pbCertEncoded;
    X509Ptr cert(d2i_X509(nullptr, &der, context->cbCertEncoded));
    // A root libcrypto cannot read cannot anchor a chain it checks either.
    if (cert) X509_STORE_add_cert(store.get(), cert.get());
  }
  CertCloseStore(roots, 0);
  TakeCryptoError("");
  return store;
}

}  // namespace ossimar
