#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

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
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  ASN1_OCTET_STRING_free(address);
  return address != nullptr;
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

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

template <class Write>
std::string Encode(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && write(bio.get()) == 1, "encoding failed");
  return BioText(bio.get());
}

}  // namespace

TestKey MakeECKey(const char* curve) {
  EVP_PKEY* key = EVP_EC_gen(curve);
  Check(key != nullptr, "EC key generation failed");
  return TestKey(key, &EVP_PKEY_free);
}

TestKey MakeRSAKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(key != nullptr, "RSA key generation failed");
  return TestKey(key, &EVP_PKEY_free);
}

TestCert MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer,
                  EVP_PKEY* issuer_key, std::time_t now) {
  static long serial = 1000;
  TestCert cert(X509_new(), &X509_free);
  Check(cert != nullptr, "out of memory");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  std::time_t at = now;
  Check(X509_time_adj(X509_getm_notBefore(cert.get()), spec.not_before, &at) !=
                nullptr &&
            X509_time_adj(X509_getm_notAfter(cert.get()), spec.not_after,
                          &at) != nullptr,
        "bad validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
        -1, 0);
  }
  X509_set_issuer_name(
      cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (spec.ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 spec.path_length < 0
                     ? std::string("critical,CA:TRUE")
                     : "critical,CA:TRUE,pathlen:" +
                           std::to_string(spec.path_length));
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature,keyEncipherment");
  }
  if (!spec.name_constraints.empty()) {
    AddExtension(cert.get(), signer, NID_name_constraints,
                 "critical," + spec.name_constraints);
  }
  if (!spec.extended_key_usage.empty()) {
    AddExtension(cert.get(), signer, NID_ext_key_usage,
                 spec.extended_key_usage);
  }
  if (!spec.dns_names.empty()) {
    std::string names;
    for (const std::string& dns : spec.dns_names) {
      names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    AddExtension(cert.get(), signer, NID_subject_alt_name, names);
  }
  if (!spec.crl_urls.empty()) {
    std::string points;
    for (const std::string& url : spec.crl_urls) {
      points += (points.empty() ? "URI:" : ",URI:") + url;
    }
    AddExtension(cert.get(), signer, NID_crl_distribution_points, points);
  }
  if (spec.key_identifiers) {
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
      AddExtension(cert.get(), signer, NID_authority_key_identifier,
                   "keyid:always");
    }
  }
  const EVP_MD* digest = spec.digest == "SHA1" ? EVP_sha1() : EVP_sha256();
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key,
                  digest) > 0,
        "signing failed");
  return cert;
}

std::string MakeCRL(X509* issuer, EVP_PKEY* key,
                    const std::vector<std::pair<X509*, std::time_t>>& revoked,
                    std::time_t this_update, std::time_t next_update,
                    const CRLSpec& spec) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(),
                                                          &X509_CRL_free);
  Check(crl && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1 &&
            X509_CRL_set_issuer_name(crl.get(),
                                     X509_get_subject_name(issuer)) == 1,
        "making a CRL failed");
  const auto set_time = [](std::time_t when, auto setter) {
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(
        ASN1_TIME_set(nullptr, when), &ASN1_TIME_free);
    Check(time && setter(time.get()) == 1, "setting a CRL time failed");
  };
  set_time(this_update, [&](ASN1_TIME* t) {
    return X509_CRL_set1_lastUpdate(crl.get(), t);
  });
  set_time(next_update, [&](ASN1_TIME* t) {
    return X509_CRL_set1_nextUpdate(crl.get(), t);
  });
  for (const auto& [cert, when] : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    Check(entry != nullptr &&
              X509_REVOKED_set_serialNumber(entry,
                                            X509_get_serialNumber(cert)) == 1,
          "making a CRL entry failed");
    set_time(when, [&](ASN1_TIME* t) {
      return X509_REVOKED_set_revocationDate(entry, t);
    });
    std::unique_ptr<ASN1_ENUMERATED, decltype(&ASN1_ENUMERATED_free)> reason(
        ASN1_ENUMERATED_new(), &ASN1_ENUMERATED_free);
    Check(reason && ASN1_ENUMERATED_set(reason.get(), 1) == 1 &&
              X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason.get(), 0,
                                        0) == 1,
          "adding a CRL reason failed");
    Check(X509_CRL_add0_revoked(crl.get(), entry) == 1, "adding a CRL entry failed");
  }
  if (spec.delta) {
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> base(
        ASN1_INTEGER_new(), &ASN1_INTEGER_free);
    Check(base && ASN1_INTEGER_set(base.get(), 1) == 1 &&
              X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1,
                                    0) == 1,
          "adding a delta indicator failed");
  }
  if (spec.only_ca) {
    std::unique_ptr<ISSUING_DIST_POINT, decltype(&ISSUING_DIST_POINT_free)>
        point(ISSUING_DIST_POINT_new(), &ISSUING_DIST_POINT_free);
    Check(point != nullptr, "making a distribution point failed");
    point->onlyCA = 1;
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_issuing_distribution_point,
                                point.get(), 1, 0) == 1,
          "adding a distribution point failed");
  }
  const EVP_MD* digest = spec.digest == "SHA1" ? EVP_sha1() : EVP_sha256();
  Check(X509_CRL_sort(crl.get()) == 1, "sorting a CRL failed");
  if (spec.finish) spec.finish(crl.get());
  Check(X509_CRL_sign(crl.get(), key, digest) > 0, "signing a CRL failed");
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl.get(), &der);
  Check(length > 0, "encoding a CRL failed");
  std::string out(reinterpret_cast<const char*>(der),
                  static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string CertPEM(X509* cert) {
  return Encode([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string CertDER(X509* cert) {
  return Encode([&](BIO* bio) { return i2d_X509_bio(bio, cert); });
}

std::string KeyPEM(EVP_PKEY* key, bool traditional) {
  if (!traditional) {
    return Encode([&](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                      nullptr);
    });
  }
  return Encode([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0,
                                                nullptr, nullptr);
  });
}

std::string KeyDER(EVP_PKEY* key) {
  return Encode([&](BIO* bio) { return i2d_PrivateKey_bio(bio, key); });
}

std::string EncryptedKeyPEM(EVP_PKEY* key, const std::string& passphrase) {
  return Encode([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(
        bio, key, EVP_aes_256_cbc(), passphrase.data(),
        static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

std::string PKCS12DER(X509* cert, EVP_PKEY* key,
                      const std::string& passphrase) {
  PKCS12* bundle = PKCS12_create(passphrase.c_str(), "test", key, cert, nullptr,
                                 0, 0, 0, 0, 0);
  Check(bundle != nullptr, "PKCS#12 creation failed");
  const std::string der =
      Encode([&](BIO* bio) { return i2d_PKCS12_bio(bio, bundle); });
  PKCS12_free(bundle);
  return der;
}

}  // namespace ossimar::testing
