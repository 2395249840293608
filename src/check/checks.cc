// The checks behind `ossimar check`. Each one asks what a current browser
// would refuse, or what makes the service's endpoint fail for some
// clients; nothing a browser accepts is reported as an error. This file
// runs them in order and says where a certificate stands; each concern
// has a file of its own (checks_*.cc).

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "check/check.h"
#include "check/checker.h"
#include "check/inputs.h"
#include "x509/certificate_names.h"

namespace ossimar {
namespace {

// Two certificates of one CA or server: the same subject and the same key,
// whatever else differs (dates, issuer, serial).
bool SameSubjectAndKey(const X509* a, const X509* b) {
  // Both keys are borrowed from their certificates. A key that cannot be decoded is null and
  // matches nothing, not even another unreadable one.
  const EVP_PKEY* key_a = X509_get0_pubkey(a);
  const EVP_PKEY* key_b = X509_get0_pubkey(b);
  return X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) ==
             0 &&
         key_a != nullptr && key_b != nullptr && EVP_PKEY_eq(key_a, key_b) == 1;
}

}  // namespace

std::string Checker::CommonName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return "";
  return ASN1Text(
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
}

std::vector<std::string> Checker::DNSNames(const X509* cert) {
  std::vector<std::string> names;
  GeneralNamesPtr general(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!general) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general.get(), i);
    if (name->type == GEN_DNS) names.push_back(ASN1Text(name->d.dNSName));
  }
  return names;
}

// What a certificate is called in a finding: its subject's Common Name, or
// else its first DNS name.
std::string Checker::NameOf(const X509* cert) {
  std::string name = CommonName(cert);
  if (name.empty()) {
    const std::vector<std::string> names = DNSNames(cert);
    if (!names.empty()) name = names.front();
  }
  return name.empty() ? "no name" : PlainOrQuoted(name);
}

bool Checker::SelfSigned(X509* cert) {
  return X509_check_issued(cert, cert) == X509_V_OK;
}

// "2027-01-31 12:00 UTC".
std::string Checker::DateText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

std::vector<Finding> Checker::Run(const InputFile& cert_file,
                                  const InputFile* key_file) {
  CheckInputs inputs = ReadCheckInputs(cert_file, key_file, findings_);
  cert_name_ = std::move(inputs.cert_name);
  key_name_ = std::move(inputs.key_name);
  certs_ = std::move(inputs.certs);
  key_ = std::move(inputs.key);
  other_keys_ = std::move(inputs.other_keys);
  if (std::ranges::none_of(
          certs_, [](const Contents::Cert& c) { return c.cert != nullptr; })) {
    return std::move(findings_);
  }
  CheckKey();
  VerifyChain();
  CheckOrder();
  CheckNames();
  CheckDates();
  CheckChain();
  CheckStrength();
  return std::move(findings_);
}

void Checker::Add(Severity severity, const char* code, std::string text) {
  Finding finding{severity, code, std::move(text)};
  // libcrypto may report one fault twice (a name outside both the
  // permitted and the excluded names): one line is enough.
  if (std::ranges::find(findings_, finding) == findings_.end()) {
    findings_.push_back(std::move(finding));
  }
}

void Checker::Error(const char* code, std::string text) {
  Add(Severity::kError, code, std::move(text));
}

void Checker::Warn(const char* code, std::string text) {
  Add(Severity::kWarning, code, std::move(text));
}

bool Checker::ValidNow(const X509* cert) const {
  std::time_t now = now_;
  return X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), &now) > 0;
}

// The position of `cert` in the certificate file (1-based), or 0: the
// same certificate, or else a valid one with its subject and key, which
// serves clients as well.
int Checker::PositionOf(const X509* cert) const {
  for (std::size_t i = 0; i < certs_.size(); ++i) {
    if (certs_[i].cert && X509_cmp(certs_[i].cert.get(), cert) == 0) {
      return static_cast<int>(i) + 1;
    }
  }
  for (std::size_t i = 0; i < certs_.size(); ++i) {
    if (certs_[i].cert && ValidNow(certs_[i].cert.get()) &&
        SameSubjectAndKey(certs_[i].cert.get(), cert)) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// Where `cert` stands in the built chain, or nothing.
std::optional<std::size_t> Checker::ChainIndex(const X509* cert) const {
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (X509_cmp(chain_[i].get(), cert) == 0 ||
        SameSubjectAndKey(chain_[i].get(), cert)) {
      return i;
    }
  }
  return std::nullopt;
}

std::string Checker::Label(const X509* cert) const {
  const int position = PositionOf(cert);
  if (position == 0) {
    return "the certificate \"" + NameOf(cert) + "\" of this machine's store";
  }
  return "certificate " + std::to_string(position) + " (" + NameOf(cert) + ")";
}

X509* Checker::Leaf() const { return certs_[leaf_].cert.get(); }

// The time is cut to whole seconds, or rounded to them, as time_t holds no fractions; certificate
// dates are no finer. The Checker lasts for this one expression and the findings are moved out of
// it.
std::vector<Finding> CheckCertificateFiles(
    std::string_view domain, const InputFile& cert, const InputFile* key,
    X509_STORE* roots, std::chrono::system_clock::time_point now) {
  std::vector<Finding> findings =
      Checker(domain, roots, std::chrono::system_clock::to_time_t(now))
          .Run(cert, key);
  // Leaves the thread's libcrypto error queue empty, so that the caller's next libcrypto call does
  // not find errors of this check.
  ERR_clear_error();
  return findings;
}

}  // namespace ossimar
