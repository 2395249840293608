#include "support/test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "support/temp_dir.h"

namespace ossimar::testing {

namespace {

constexpr long kHour = 60 * 60;
constexpr long kDay = 24 * kHour;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  return key;
}

bool IsAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "bad extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  Check(added == 1, "adding an extension failed");
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is
// null.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long serial,
             long not_before, long not_after, X509* issuer) {
  Cert cert(X509_new());
  Check(cert != nullptr, "out of memory");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(
      cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "signing failed");
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "cannot write certificate");
  const bool ok = PEM_write_X509(file, cert) == 1;
  std::fclose(file);
  Check(ok, "cannot write certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "cannot write key");
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1;
  std::fclose(file);
  Check(ok, "cannot write key");
}

}  // namespace

struct TestPki::Impl {
  TempDir dir;
  Key ca_key;
  Cert ca_cert;
  std::string ca_file;
  long next_serial = 1;
};

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
  impl_->ca_key = NewKey();
  impl_->ca_cert = NewCert(impl_->ca_key.get(), "ossimar test CA",
                           impl_->next_serial++, -kHour, kDay, nullptr);
  X509* ca = impl_->ca_cert.get();
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Sign(ca, impl_->ca_key.get());
  impl_->ca_file = (impl_->dir.path() / "ca.pem").string();
  WriteCert(impl_->ca_file, ca);
}

TestPki::~TestPki() = default;

const std::string& TestPki::ca_file() const { return impl_->ca_file; }

CertificateFiles TestPki::Issue(const std::vector<std::string>& names,
                                bool expired) {
  Check(!names.empty(), "a certificate needs a name");
  Key key = NewKey();
  const long serial = impl_->next_serial++;
  Cert cert =
      NewCert(key.get(), names.front(), serial, expired ? -2 * kDay : -kHour,
              expired ? -kDay : kDay, impl_->ca_cert.get());
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsAddress(name) ? "IP:" : "DNS:") + name;
  }
  X509* ca = impl_->ca_cert.get();
  AddExtension(cert.get(), ca, NID_subject_alt_name, alt_names);
  AddExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  Sign(cert.get(), impl_->ca_key.get());

  const std::string stem =
      (impl_->dir.path() / ("leaf" + std::to_string(serial))).string();
  CertificateFiles files{stem + ".pem", stem + ".key"};
  WriteCert(files.cert_file, cert.get());
  WriteKey(files.key_file, key.get());
  return files;
}

}  // namespace ossimar::testing
