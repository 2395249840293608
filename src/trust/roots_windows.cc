#include <windows.h>
// After windows.h, whose types it needs.
#include <wincrypt.h>

#include "trust/roots.h"
#include "util/win32.h"

namespace ossimar {

Status AddPlatformRoots(X509_STORE* store, const Trust& trust) {
  // A bundle named in SSL_CERT_FILE replaces the system's store, as it
  // does for the transport.
  if (!trust.ca_file.empty()) return {};
  // The roots Windows itself trusts. OpenSSL's own default locations are
  // never used here: on Windows they name folders that users may write to.
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return Wrap("open the Windows ROOT store",
                Error(WindowsErrorMessage(GetLastError())));
  }
  PCCERT_CONTEXT context = nullptr;
  while ((context = CertEnumCertificatesInStore(roots, context)) != nullptr) {
    const unsigned char* der = context->pbCertEncoded;
    X509Ptr cert(d2i_X509(nullptr, &der, context->cbCertEncoded));
    // A root libcrypto cannot read cannot anchor a chain it checks either.
    if (cert) X509_STORE_add_cert(store, cert.get());
  }
  CertCloseStore(roots, 0);
  TakeCryptoError("");
  return {};
}

}  // namespace ossimar
