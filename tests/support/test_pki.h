#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ossimar::testing {

// Building blocks for certificates of any shape, at a given time, for tests
// that judge certificates rather than serve them. Everything throws on
// failure.

using TestKey = std::shared_ptr<EVP_PKEY>;
using TestCert = std::shared_ptr<X509>;

constexpr long kTestHour = 60 * 60;
constexpr long kTestDay = 24 * kTestHour;

/// A new EC key on `curve` ("P-256", "P-384", "secp256k1", ...).
TestKey MakeECKey(const char* curve = "P-256");
/// A new RSA key of `bits` bits.
TestKey MakeRSAKey(int bits);

/// What a certificate made by MakeCert says.
struct CertSpec {
  std::string common_name;
  /// DNS names of the subjectAltName; the extension is left out when empty.
  std::vector<std::string> dns_names;
  /// Validity, in seconds from the `now` given to MakeCert.
  long not_before = -kTestHour;
  long not_after = 90 * kTestDay;
  /// basicConstraints CA:TRUE with keyCertSign, or CA:FALSE.
  bool ca = false;
  /// pathLenConstraint of a CA; none when negative.
  int path_length = -1;
  /// nameConstraints as OpenSSL's configuration writes it
  /// ("permitted;DNS:example.org"); left out when empty.
  std::string name_constraints{};
  /// extendedKeyUsage as OpenSSL's configuration writes it; left out when
  /// empty. Only for certificates that are not CAs.
  std::string extended_key_usage = "serverAuth";
  /// Subject and authority key identifiers.
  bool key_identifiers = true;
  /// "SHA256" or "SHA1".
  std::string digest = "SHA256";
  /// The URLs of its CRL distribution points; left out when empty.
  std::vector<std::string> crl_urls{};
};

/// A certificate for `key` as `spec` says, issued by `issuer` with
/// `issuer_key`, or self-signed with `key` when `issuer` is null.
TestCert MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer,
                  EVP_PKEY* issuer_key, std::time_t now);

/// What a revocation list made by MakeCRL says beyond its entries.
struct CRLSpec {
  /// A critical delta CRL indicator.
  bool delta = false;
  /// An issuing distribution point that says the list holds only CA
  /// certificates.
  bool only_ca = false;
  /// The digest it is signed with: "SHA256" or "SHA1".
  std::string digest = "SHA256";
  /// Called with the list once its entries are in place and sorted, just
  /// before it is signed: to add what the fields above do not say (an
  /// issuing distribution point of some scope, entry extensions).
  std::function<void(X509_CRL*)> finish{};
};

/// A revocation list (DER) of `issuer`, signed with `key`, valid from
/// `this_update` to `next_update`, listing each certificate of `revoked`
/// as revoked at the time beside it, for key compromise.
std::string MakeCRL(X509* issuer, EVP_PKEY* key,
                    const std::vector<std::pair<X509*, std::time_t>>& revoked,
                    std::time_t this_update, std::time_t next_update,
                    const CRLSpec& spec = {});

/// PEM and DER encodings.
std::string CertPEM(X509* cert);
std::string CertDER(X509* cert);
/// PKCS#8 ("PRIVATE KEY"), or the algorithm's own form ("EC PRIVATE KEY").
std::string KeyPEM(EVP_PKEY* key, bool traditional = false);
std::string KeyDER(EVP_PKEY* key);
/// PKCS#8 encrypted with AES-256 under `passphrase`.
std::string EncryptedKeyPEM(EVP_PKEY* key, const std::string& passphrase);
/// A PKCS#12 bundle of `cert` and `key` under `passphrase`.
std::string PKCS12DER(X509* cert, EVP_PKEY* key, const std::string& passphrase);

/// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::string cert_file;
  std::string key_file;
};

/// A certificate authority made at run time. Its files live in a temporary
/// directory that is removed with the object, so keep it alive as long as
/// a server or client uses them.
///
///   TestPki pki;
///   CertificateFiles leaf = pki.Issue({"127.0.0.1", "localhost"});
///   ClientOptions options{.extra_ca_file = pki.ca_file()};
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  /// The CA certificate: what a client trusts.
  const std::string& ca_file() const;

  /// Issues a server certificate for `names`: DNS names, and IPv4 or IPv6
  /// addresses in text form. It is valid from an hour ago for a day, or,
  /// when `expired`, it ended a day ago. Throws on failure.
  CertificateFiles Issue(const std::vector<std::string>& names,
                         bool expired = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ossimar::testing
