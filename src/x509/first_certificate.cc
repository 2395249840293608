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
struct OpenSSLFree {
  void operator()(void* bytes) const { OPENSSL_free(bytes); }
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

Result<std::string> FirstSoundCertificateDER(std::string_view pem_text) {
  if (pem_text.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("certificate text too large");
  }
  std::unique_ptr<BIO, BioDeleter> input(
      BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  if (!input) return Fail("out of memory");
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_der = nullptr;
    long length = 0;
    if (PEM_read_bio(input.get(), &raw_name, &raw_header, &raw_der,
                     &length) != 1) {
      break;
    }
    const std::unique_ptr<char, OpenSSLFree> name(raw_name);
    const std::unique_ptr<char, OpenSSLFree> header(raw_header);
    const std::unique_ptr<unsigned char, OpenSSLFree> der(raw_der);
    const std::string_view label(name.get());
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") {
      // A trusted certificate carries more than the certificate.
      if (label == "TRUSTED CERTIFICATE") break;
      continue;
    }
    // One SEQUENCE spanning the block: the certificate's own encoding.
    const unsigned char* p = der.get();
    long content = 0;
    int tag = 0;
    int tag_class = 0;
    const int flags = ASN1_get_object(&p, &content, &tag, &tag_class, length);
    if ((flags & 0x80) != 0 || flags != V_ASN1_CONSTRUCTED ||
        tag != V_ASN1_SEQUENCE || tag_class != V_ASN1_UNIVERSAL ||
        p + content != der.get() + length) {
      break;
    }
    return std::string(reinterpret_cast<const char*>(der.get()),
                       static_cast<std::size_t>(length));
  }
  ERR_clear_error();
  return FirstCertificateDER(pem_text);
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
