#include "x509/first_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace ossimar {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

Result<std::string> FirstCertificateDER(std::string_view pem_text) {
  Result<ParsedCertificate> first = FirstCertificate(pem_text);
  if (!first) return Fail(std::move(first.error()));
  return std::move(first->der);
}

Result<ParsedCertificate> FirstCertificate(std::string_view pem_text) {
  if (pem_text.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("certificate text too large");
  }
  std::unique_ptr<BIO, BioDeleter> input(
      BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  if (!input) return Fail("out of memory");
  SharedCertificate certificate(
      PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), X509_free);
  // A failed read leaves its reasons queued; they must not be mistaken
  // later for a failure of the transport, which shares the library.
  ERR_clear_error();
  if (!certificate) return Fail("no PEM certificate found");

  const int size = i2d_X509(certificate.get(), nullptr);
  if (size <= 0) return Fail("certificate cannot be encoded");
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(certificate.get(), &out) != size) {
    return Fail("certificate cannot be encoded");
  }
  return ParsedCertificate{std::move(certificate), std::move(der)};
}

std::vector<std::string> CertificatesDER(std::string_view pem_text) {
  std::vector<std::string> all;
  if (pem_text.size() > static_cast<std::size_t>(INT_MAX)) return all;
  std::unique_ptr<BIO, BioDeleter> input(
      BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  if (!input) return all;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> certificate(
        PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate.get(), &der);
    if (size > 0) all.emplace_back(reinterpret_cast<const char*>(der), size);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return all;
}

}  // namespace ossimar
