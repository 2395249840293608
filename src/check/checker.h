#pragma once

// Inside the check room only: the state the checks of `ossimar check`
// share. Each concern has its own file: checks.cc (the order they run in,
// and where a certificate stands), checks_key.cc, checks_order.cc,
// checks_names.cc, checks_chain.cc (the trust walk), checks_dates.cc and
// checks_strength.cc.

#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/contents.h"
#include "findings/finding.h"
#include "x509/crypto.h"

namespace ossimar {

/// Checks one certificate file and key file for one domain, once.
class Checker {
 public:
  Checker(std::string_view domain, X509_STORE* roots, std::time_t now)
      : domain_(domain), roots_(roots), now_(now) {}

  /// The findings of every check, in the order of the checks.
  std::vector<Finding> Run(const InputFile& cert_file,
                           const InputFile* key_file);

 private:
  using Severity = Finding::Severity;

  // A verification error and the certificate it is about.
  struct ChainError {
    int code;
    X509Ptr cert;
  };

  // checks.cc: findings, and where a certificate stands.
  void Add(Severity severity, const char* code, std::string text);
  void Error(const char* code, std::string text);
  void Warn(const char* code, std::string text);
  bool ValidNow(const X509* cert) const;
  int PositionOf(const X509* cert) const;
  std::optional<std::size_t> ChainIndex(const X509* cert) const;
  std::string Label(const X509* cert) const;
  X509* Leaf() const;
  static std::string CommonName(const X509* cert);
  static std::vector<std::string> DNSNames(const X509* cert);
  static std::string NameOf(const X509* cert);
  static bool SelfSigned(X509* cert);
  static std::string DateText(const ASN1_TIME* time);

  // checks_key.cc
  void CheckKey();
  std::optional<std::size_t> CertOfKey(const EVP_PKEY* key) const;
  std::size_t GuessLeaf() const;

  // checks_order.cc
  void CheckOrder();

  // checks_names.cc
  void CheckNames();

  // checks_chain.cc: builds chain_ (used by the order, dates, chain and
  // strength checks), then judges it.
  void VerifyChain();
  void CheckChain();
  bool ReportedFor(int code, const X509* cert) const;
  static int CollectErrors(int ok, X509_STORE_CTX* ctx);

  // checks_dates.cc
  void CheckDates();

  // checks_strength.cc
  void CheckStrength();
  void CheckPublicKey(X509* cert, const std::string& fix);

  std::string domain_;
  X509_STORE* roots_;
  std::time_t now_;
  std::vector<Finding> findings_;

  std::string cert_name_;
  std::string key_name_;
  std::vector<Contents::Cert> certs_;
  KeyPtr key_;
  std::vector<KeyPtr> other_keys_;
  std::size_t leaf_ = 0;
  bool key_matches_ = false;

  std::vector<ChainError> chain_errors_;
  std::vector<X509Ptr> chain_;
  bool trusted_ = false;
  std::size_t below_root_ = 0;
};

}  // namespace ossimar
