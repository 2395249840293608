// The checks behind `ossimar check`. Each one asks what a current browser
// would refuse, or what makes the service's endpoint fail for some
// clients; nothing a browser accepts is reported as an error.

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "check/check.h"
#include "check/contents.h"
#include "check/inputs.h"
#include "check/names.h"
#include "expiry/expiry.h"
#include "names/idna.h"
#include "util/text.h"
#include "x509/certificate_names.h"

namespace ossimar {
namespace {

constexpr long kDay = 24 * 60 * 60;
// A certificate not yet valid for at most this long is usually one just
// issued by a CA whose clock runs a little ahead.
constexpr long kNotYetValidGrace = kDay;
constexpr std::size_t kNamesShown = 5;

using Severity = Finding::Severity;

struct AsnTimeFree {
  void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

std::string CommonName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return "";
  return ASN1Text(
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
}

std::vector<std::string> DNSNames(const X509* cert) {
  std::vector<std::string> names;
  GeneralNamesPtr general(
      static_cast<GENERAL_NAMES*>(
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
std::string NameOf(const X509* cert) {
  std::string name = CommonName(cert);
  if (name.empty()) {
    const std::vector<std::string> names = DNSNames(cert);
    if (!names.empty()) name = names.front();
  }
  return name.empty() ? "no name" : PlainOrQuoted(name);
}

bool SelfSigned(X509* cert) {
  return X509_check_issued(cert, cert) == X509_V_OK;
}

// Two certificates of one CA or server: the same subject and the same key,
// whatever else differs (dates, issuer, serial).
bool SameSubjectAndKey(const X509* a, const X509* b) {
  const EVP_PKEY* key_a = X509_get0_pubkey(a);
  const EVP_PKEY* key_b = X509_get0_pubkey(b);
  return X509_NAME_cmp(X509_get_subject_name(a), X509_get_subject_name(b)) ==
             0 &&
         key_a != nullptr && key_b != nullptr && EVP_PKEY_eq(key_a, key_b) == 1;
}

bool HasNameConstraints(const X509* cert) {
  return X509_get_ext_by_NID(cert, NID_name_constraints, -1) >= 0;
}

// "2027-01-31 12:00 UTC".
std::string DateText(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// Seconds from `from` to `to`, or nothing when a date is unreadable.
std::optional<long> SecondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, from, to) != 1) return std::nullopt;
  return static_cast<long>(days) * kDay + seconds;
}

std::string Count(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A verification error and the certificate it is about.
struct ChainError {
  int code;
  X509Ptr cert;
};

int CollectErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* errors =
      static_cast<std::vector<ChainError>*>(X509_STORE_CTX_get_app_data(ctx));
  const int code = X509_STORE_CTX_get_error(ctx);
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (cert == nullptr) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (chain != nullptr && depth >= 0 && depth < sk_X509_num(chain)) {
      cert = sk_X509_value(chain, depth);
    }
  }
  const bool seen = std::ranges::any_of(*errors, [&](const ChainError& e) {
    return e.code == code && e.cert.get() != nullptr && cert != nullptr &&
           X509_cmp(e.cert.get(), cert) == 0;
  });
  if (!seen) {
    if (cert != nullptr) X509_up_ref(cert);
    errors->push_back({code, X509Ptr(cert)});
  }
  // Go on: every problem of the chain is worth a line, and the dates are
  // judged separately.
  return 1;
}

bool IsTimeError(int code) {
  return code == X509_V_ERR_CERT_NOT_YET_VALID ||
         code == X509_V_ERR_CERT_HAS_EXPIRED ||
         code == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD ||
         code == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
}

bool IsUntrustedRoot(int code) {
  return code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

class Checker {
 public:
  Checker(std::string_view domain, X509_STORE* roots, std::time_t now)
      : domain_(domain), roots_(roots), now_(now) {}

  std::vector<Finding> Run(const InputFile& cert_file,
                           const InputFile* key_file) {
    CheckInputs inputs = ReadCheckInputs(cert_file, key_file, findings_);
    cert_name_ = std::move(inputs.cert_name);
    key_name_ = std::move(inputs.key_name);
    certs_ = std::move(inputs.certs);
    key_ = std::move(inputs.key);
    other_keys_ = std::move(inputs.other_keys);
    if (std::ranges::none_of(certs_, [](const Contents::Cert& c) {
          return c.cert != nullptr;
        })) {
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

 private:
  void Add(Severity severity, const char* code, std::string text) {
    Finding finding{severity, code, std::move(text)};
    // libcrypto may report one fault twice (a name outside both the
    // permitted and the excluded names): one line is enough.
    if (std::ranges::find(findings_, finding) == findings_.end()) {
      findings_.push_back(std::move(finding));
    }
  }
  void Error(const char* code, std::string text) {
    Add(Severity::kError, code, std::move(text));
  }
  void Warn(const char* code, std::string text) {
    Add(Severity::kWarning, code, std::move(text));
  }

  bool ValidNow(const X509* cert) const {
    std::time_t now = now_;
    return X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), &now) > 0;
  }

  // The position of `cert` in the certificate file (1-based), or 0: the
  // same certificate, or else a valid one with its subject and key, which
  // serves clients as well.
  int PositionOf(const X509* cert) const {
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
  std::optional<std::size_t> ChainIndex(const X509* cert) const {
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (X509_cmp(chain_[i].get(), cert) == 0 ||
          SameSubjectAndKey(chain_[i].get(), cert)) {
        return i;
      }
    }
    return std::nullopt;
  }

  std::string Label(const X509* cert) const {
    const int position = PositionOf(cert);
    if (position == 0) {
      return "the certificate \"" + NameOf(cert) + "\" of this machine's store";
    }
    return "certificate " + std::to_string(position) + " (" + NameOf(cert) +
           ")";
  }

  // --- 2. Key ---------------------------------------------------------

  void CheckKey() {
    if (key_) {
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
          EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr),
          &EVP_PKEY_CTX_free);
      if (!context || EVP_PKEY_check(context.get()) != 1) {
        Error("key-damaged",
              key_name_ + ": the private key is damaged (" +
                  TakeCryptoError("its values do not fit together") +
                  "); export it again from where it was made");
        key_.reset();
      }
    }
    if (key_) {
      if (const std::optional<std::size_t> cert = CertOfKey(key_.get())) {
        leaf_ = *cert;
        key_matches_ = true;
      }
      for (std::size_t k = 0; k < other_keys_.size() && !key_matches_; ++k) {
        const std::optional<std::size_t> cert = CertOfKey(other_keys_[k].get());
        if (!cert) continue;
        leaf_ = *cert;
        key_matches_ = true;
        Error("key-multiple",
              key_name_ + ": holds " + std::to_string(other_keys_.size() + 1) +
                  " private keys and only the first is used, which belongs "
                  "to no certificate in " +
                  cert_name_ + "; private key " + std::to_string(k + 2) +
                  " belongs to " + Label(certs_[*cert].cert.get()) +
                  ": keep only that key in " + key_name_);
      }
      ERR_clear_error();
      if (!key_matches_) {
        Error("key-mismatch",
              key_name_ + ": the private key belongs to no certificate in " +
                  cert_name_ +
                  "; give the key made with the certificate's request, or "
                  "the certificate issued for this key");
      }
    }
    if (!key_matches_) leaf_ = GuessLeaf();
  }

  // The first certificate in the file for `key`.
  std::optional<std::size_t> CertOfKey(const EVP_PKEY* key) const {
    for (std::size_t i = 0; i < certs_.size(); ++i) {
      const EVP_PKEY* public_key =
          certs_[i].cert ? X509_get0_pubkey(certs_[i].cert.get()) : nullptr;
      if (public_key != nullptr && EVP_PKEY_eq(public_key, key) == 1) return i;
    }
    return std::nullopt;
  }

  // Without the key: the first certificate that issued none of the others.
  std::size_t GuessLeaf() const {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < certs_.size(); ++i) {
      X509* cert = certs_[i].cert.get();
      if (cert == nullptr) continue;
      if (!first) first = i;
      const bool issues_another =
          std::ranges::any_of(certs_, [&](const Contents::Cert& other) {
            return other.cert && X509_cmp(other.cert.get(), cert) != 0 &&
                   X509_check_issued(cert, other.cert.get()) == X509_V_OK;
          });
      if (!issues_another) return i;
    }
    return first.value_or(0);
  }

  X509* Leaf() const { return certs_[leaf_].cert.get(); }

  // --- 3. Order -------------------------------------------------------

  void CheckOrder() {
    const std::size_t first = static_cast<std::size_t>(
        std::ranges::find_if(
            certs_, [](const Contents::Cert& c) { return c.cert != nullptr; }) -
        certs_.begin());
    if (leaf_ != first) {
      if (key_matches_) {
        Error("chain-order", Label(Leaf()) +
                                 " matches the private key but is not first; "
                                 "put it first in " +
                                 cert_name_);
      } else {
        Error("chain-order", Label(Leaf()) + " is the server certificate but " +
                                 Label(certs_[first].cert.get()) +
                                 " comes before it; put " + Label(Leaf()) +
                                 " first in " + cert_name_);
      }
    }

    std::vector<bool> copy(certs_.size(), false);
    for (std::size_t j = 0; j < certs_.size(); ++j) {
      for (std::size_t i = 0; i < j && certs_[j].cert; ++i) {
        if (certs_[i].cert &&
            X509_cmp(certs_[i].cert.get(), certs_[j].cert.get()) == 0) {
          copy[j] = true;
          Warn("cert-duplicate", "certificate " + std::to_string(j + 1) +
                                     " is a copy of certificate " +
                                     std::to_string(i + 1) +
                                     "; remove it from " + cert_name_);
          break;
        }
      }
    }

    // The chain as libcrypto built it, where the file holds it: the file's
    // own order may hold a certificate that no client would choose.
    std::vector<std::size_t> path;
    for (const X509Ptr& cert : chain_) {
      const int position = PositionOf(cert.get());
      if (position > 0) path.push_back(static_cast<std::size_t>(position) - 1);
    }

    // Clients sort a chain themselves, so the order is only a warning.
    const std::size_t from = leaf_ == first ? 0 : 1;
    bool ordered = true;
    for (std::size_t k = from + 1; k < path.size(); ++k) {
      if (path[k] < path[k - 1]) ordered = false;
    }
    if (!ordered) {
      std::string order;
      for (std::size_t k = 0; k < path.size(); ++k) {
        order += (k == 0 ? "" : ", ") + std::to_string(path[k] + 1);
      }
      Warn("chain-order",
           "the certificates in " + cert_name_ +
               " are out of order; put them in the order of the chain, each "
               "followed by its issuer: " +
               order);
    }

    for (std::size_t i = 0; i < certs_.size(); ++i) {
      X509* cert = certs_[i].cert.get();
      if (cert == nullptr || copy[i] ||
          std::ranges::find(path, i) != path.end()) {
        continue;
      }
      const std::optional<std::size_t> twin = ChainIndex(cert);
      if (!twin) {
        Warn("cert-unused", Label(cert) + " is not part of the chain of " +
                                Label(Leaf()) + "; remove it from " +
                                cert_name_);
      } else if (!ValidNow(cert)) {
        // Another certificate for the same CA that is valid takes the
        // place; a client that picks the stale one fails.
        std::time_t now = now_;
        const bool expired = X509_cmp_time(X509_get0_notAfter(cert), &now) <= 0;
        Warn("cert-superseded",
             Label(cert) +
                 (expired ? " expired on " + DateText(X509_get0_notAfter(cert))
                          : " is not valid before " +
                                DateText(X509_get0_notBefore(cert))) +
                 ", and " + Label(chain_[*twin].get()) +
                 ", with the same name and key, takes its place in the "
                 "chain; remove certificate " +
                 std::to_string(i + 1) + " from " + cert_name_);
      }
      // A valid twin (the same CA signed by another root, for older
      // clients) is a second path, not a fault.
    }
    if (path.size() > 1 && SelfSigned(certs_[path.back()].cert.get())) {
      Warn("root-included",
           Label(certs_[path.back()].cert.get()) +
               " is a root; clients use their own copy of a root, so servers "
               "need not send it: remove it from " +
               cert_name_);
    }
  }

  // --- 4. Names -------------------------------------------------------

  void CheckNames() {
    X509* leaf = Leaf();
    const std::string shown = PlainOrQuoted(domain_);
    if (std::ranges::any_of(domain_, [](char c) {
          return static_cast<unsigned char>(c) >= 0x80;
        })) {
      const Result<std::string> labels = ToALabels(domain_);
      if (labels) {
        Error("name-idn", "the domain " + shown +
                              " is not ASCII; give -cname " + PlainOrQuoted(*labels) +
                              ", its A-label (IDNA) form, as DNS and "
                              "certificates hold it");
      } else {
        Error("name-idn", "the domain " + shown +
                              " is not ASCII and has no A-label (IDNA) form (" +
                              labels.error().message() +
                              "); give the domain as DNS holds it");
      }
      return;
    }
    const std::string domain = NormalizeDomain(domain_);
    const std::vector<std::string> names = DNSNames(leaf);
    for (const std::string& name : names) {
      if (DNSNameCovers(name, domain)) return;
    }

    std::string listed;
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
      listed += (i == 0 ? "" : ", ") + PlainOrQuoted(names[i]);
    }
    if (names.size() > kNamesShown) {
      listed += " and " + std::to_string(names.size() - kNamesShown) + " more";
    }
    std::string text = Label(leaf) + " does not cover " + shown;
    text += names.empty() ? " (it has no DNS names in its subjectAltName)"
                          : " (its DNS names: " + listed + ")";

    std::string hint;
    const std::string common_name = CommonName(leaf);
    for (const std::string& name : names) {
      if (PartialWildcardCovers(name, domain)) {
        hint = "only the partial wildcard " + PlainOrQuoted(name) +
               " would match, and browsers refuse partial wildcards";
      } else if (hint.empty() && WildcardBelow(name, domain)) {
        hint = PlainOrQuoted(name) + " covers the names below " + shown + ", not " +
               shown + " itself";
      } else if (hint.empty() && name.starts_with("*.") &&
                 domain.ends_with("." + NormalizeDomain(name.substr(2)))) {
        hint = PlainOrQuoted(name) + " covers one label only";
      }
    }
    if (!common_name.empty() && DNSNameCovers(common_name, domain)) {
      hint =
          "only its Common Name matches, and browsers ignore the Common "
          "Name";
    }
    if (!hint.empty()) text += "; " + hint;
    Error("name-mismatch", text + ": get a certificate with " + shown +
                               " among its DNS names (subjectAltName)");
  }

  // --- Chain building (used by 5, 6 and 7) -----------------------------

  void VerifyChain() {
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (std::size_t i = 0; i < certs_.size(); ++i) {
      if (i != leaf_ && certs_[i].cert) {
        sk_X509_push(untrusted.get(), certs_[i].cert.get());
      }
    }
    StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || !untrusted ||
        X509_STORE_CTX_init(context.get(), roots_, Leaf(), untrusted.get()) !=
            1) {
      Error("chain-unchecked",
            "the chain cannot be checked: " + TakeCryptoError("out of memory"));
      return;
    }
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), now_);
    X509_STORE_CTX_set_app_data(context.get(), &chain_errors_);
    X509_STORE_CTX_set_verify_cb(context.get(), &CollectErrors);
    X509_verify_cert(context.get());
    ERR_clear_error();
    CertStackPtr chain(
        X509_STORE_CTX_get1_chain(context.get()));
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
      X509* cert = sk_X509_value(chain.get(), i);
      X509_up_ref(cert);
      chain_.emplace_back(cert);
    }
    if (chain_.empty()) {
      X509_up_ref(Leaf());
      chain_.emplace_back(Leaf());
    }
    trusted_ = std::ranges::none_of(chain_errors_, [](const ChainError& e) {
      return IsMissingIssuer(e.code) || IsUntrustedRoot(e.code);
    });
    // Below the root: what the server must send, and what its dates and
    // strength matter for.
    below_root_ = chain_.size();
    if (chain_.size() > 1 && (trusted_ || SelfSigned(chain_.back().get()))) {
      --below_root_;
    }
    // Clients get the file's copy of an intermediate, not this machine's
    // reissue of it: its dates and strength are the ones to judge.
    for (std::size_t i = 1; i < below_root_; ++i) {
      const int position = PositionOf(chain_[i].get());
      if (position == 0) continue;
      X509* sent = certs_[static_cast<std::size_t>(position) - 1].cert.get();
      if (X509_cmp(sent, chain_[i].get()) == 0) continue;
      X509_up_ref(sent);
      chain_[i].reset(sent);
    }
  }

  // --- 5. Dates -------------------------------------------------------

  void CheckDates() {
    std::unique_ptr<ASN1_TIME, AsnTimeFree> now(ASN1_TIME_set(nullptr, now_));
    if (!now) return;
    // The root too: clients refuse a chain whose root is out of date, even
    // a root of their own store.
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      X509* cert = chain_[i].get();
      const bool root = i >= below_root_;
      std::string label = Label(cert);
      if (root) {
        label = PositionOf(cert) > 0 ? "the root " + label
                                     : "the root \"" + NameOf(cert) +
                                           "\" of this machine's store";
      }
      const ASN1_TIME* not_before = X509_get0_notBefore(cert);
      const ASN1_TIME* not_after = X509_get0_notAfter(cert);
      const std::string renew =
          i == 0 ? "renew it"
          : root ? "get the CA's chain to its current root"
                 : "get the CA's current intermediate certificate";
      const std::optional<long> to_start =
          SecondsBetween(now.get(), not_before);
      const std::optional<long> to_end = SecondsBetween(now.get(), not_after);
      if (!to_start || !to_end) {
        Error("cert-dates-unreadable",
              label + " has unreadable dates; " + renew);
      } else if (*to_start > kNotYetValidGrace) {
        Error("cert-not-yet-valid",
              label + " is not valid before " + DateText(not_before) +
                  "; browsers refuse it until then (or check this machine's "
                  "clock)");
      } else if (*to_start > 0) {
        Warn("cert-not-yet-valid",
             label + " becomes valid on " + DateText(not_before) +
                 ", in less than a day; browsers refuse it until then");
      } else if (*to_end < 0) {
        Error("cert-expired",
              label + " expired on " + DateText(not_after) + "; " + renew);
      } else if (std::chrono::seconds(*to_end) <=
                 WarningWindow(ExpiryPolicy{},
                               std::chrono::seconds(*to_end - *to_start))) {
        // The same window as status: a share of a short lifetime.
        Warn("cert-expiring",
             label + " expires on " + DateText(not_after) + ", in " +
                 SpanText(std::chrono::seconds(*to_end)) + "; " + renew +
                 " soon");
      }
    }
  }

  // --- 6. Chain -------------------------------------------------------

  void CheckChain() {
    if (trusted_) {
      // A chain this machine completes from its own store is no proof
      // that other clients can: what lies below the root must be sent.
      for (std::size_t i = 1; i < below_root_; ++i) {
        if (PositionOf(chain_[i].get()) == 0) {
          Error("chain-incomplete",
                cert_name_ + " lacks the intermediate certificate \"" +
                    NameOf(chain_[i].get()) + "\" that issued " +
                    Label(chain_[i - 1].get()) +
                    "; this machine has it, other clients may not: add it to " +
                    cert_name_ + " after the certificate it issued");
        }
      }
    }
    for (const ChainError& error : chain_errors_) {
      if (IsTimeError(error.code)) continue;
      X509* cert = error.cert ? error.cert.get() : Leaf();
      const std::optional<std::size_t> index = ChainIndex(cert);
      // The certificate `cert` issued, and the one that issued it.
      X509* issued = index && *index > 0 ? chain_[*index - 1].get() : nullptr;
      X509* issuer = index && *index + 1 < chain_.size()
                         ? chain_[*index + 1].get()
                         : nullptr;
      if (IsMissingIssuer(error.code)) {
        if (error.code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE &&
            std::ranges::any_of(chain_errors_, [](const ChainError& e) {
              return e.code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                     e.code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
            })) {
          continue;
        }
        Error("chain-incomplete",
              Label(cert) + " is issued by \"" + IssuerText(cert) +
                  "\", which is neither in " + cert_name_ +
                  " nor trusted on this machine; add that intermediate "
                  "certificate after it");
      } else if (error.code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
        Warn("cert-self-signed",
             Label(cert) +
                 " is self-signed and not trusted on this machine; browsers "
                 "that do not trust it refuse it: get a certificate from a CA");
      } else if (error.code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
        Warn("chain-untrusted",
             Label(cert) +
                 " is a root that is not trusted on this machine; clients "
                 "that do not trust it refuse the chain");
      } else if (error.code == X509_V_ERR_CERT_SIGNATURE_FAILURE) {
        Error("chain-signature",
              "the signature of " + Label(cert) +
                  " does not verify with the key of " +
                  (issuer != nullptr ? Label(issuer) : "its issuer") +
                  ", which only bears its issuer's name; add the "
                  "intermediate that really issued it");
      } else if (error.code == X509_V_ERR_PERMITTED_VIOLATION ||
                 error.code == X509_V_ERR_EXCLUDED_VIOLATION) {
        // libcrypto names the certificate whose names break the rule; the
        // rule is the nearest one above it.
        std::string constraining = "a CA above it";
        for (std::size_t i = index.value_or(chain_.size()) + 1;
             i < chain_.size(); ++i) {
          if (HasNameConstraints(chain_[i].get())) {
            constraining = Label(chain_[i].get());
            break;
          }
        }
        Error("chain-name-constraints",
              "the name constraints of " + constraining +
                  " forbid the names of " + Label(cert) +
                  ", so clients refuse it; the CA must issue it from an "
                  "intermediate whose name constraints permit them");
      } else if (error.code == X509_V_ERR_INVALID_CA ||
                 error.code == X509_V_ERR_KEYUSAGE_NO_CERTSIGN) {
        const std::string issued_text = issued != nullptr
                                            ? " issued " + Label(issued)
                                            : " issued a certificate";
        if (error.code == X509_V_ERR_INVALID_CA) {
          Error("chain-issuer-not-ca",
                Label(cert) + issued_text +
                    " but is not marked as a CA (basicConstraints CA:TRUE), so "
                    "clients refuse the chain; the CA must issue it from an "
                    "intermediate certificate that is a CA");
        } else if (!ReportedFor(X509_V_ERR_INVALID_CA, cert)) {
          Error("chain-issuer-not-ca",
                Label(cert) + issued_text +
                    " but its key usage does not allow signing certificates "
                    "(keyCertSign), so clients refuse the chain; the CA must "
                    "issue it from an intermediate certificate that may sign "
                    "certificates");
        }
      } else if (error.code == X509_V_ERR_PATH_LENGTH_EXCEEDED) {
        const long allowed = X509_get_pathlen(cert);
        const std::size_t below = index.value_or(1) - 1;
        Error("chain-path-length",
              Label(cert) + " allows " +
                  (allowed == 0
                       ? std::string("no intermediate")
                       : Count(allowed, "intermediate", "intermediates")) +
                  " below it (pathLenConstraint " + std::to_string(allowed) +
                  "), but the chain has " + std::to_string(below) +
                  " below it, so clients refuse the chain; the CA must issue "
                  "the certificate along a chain that its constraints allow");
      } else {
        Error("chain-invalid", Label(cert) + ": the chain does not verify: " +
                                   X509_verify_cert_error_string(error.code));
      }
    }
  }

  // Whether libcrypto reported `code` for `cert`.
  bool ReportedFor(int code, const X509* cert) const {
    return std::ranges::any_of(chain_errors_, [&](const ChainError& e) {
      return e.code == code && e.cert && X509_cmp(e.cert.get(), cert) == 0;
    });
  }

  // --- 7. Strength and purpose ------------------------------------------

  void CheckStrength() {
    for (std::size_t i = 0; i < below_root_; ++i) {
      X509* cert = chain_[i].get();
      const std::string fix = i == 0 ? "make a new key and certificate"
                                     : "get the CA's current intermediate "
                                       "certificate";
      CheckPublicKey(cert, fix);
      int digest = NID_undef;
      int algorithm = NID_undef;
      OBJ_find_sigid_algs(X509_get_signature_nid(cert), &digest, &algorithm);
      const char* weak = digest == NID_sha1  ? "SHA-1"
                         : digest == NID_md5 ? "MD5"
                         : digest == NID_md4 ? "MD4"
                         : digest == NID_md2 ? "MD2"
                                             : nullptr;
      if (weak != nullptr) {
        Error("signature-weak",
              Label(cert) + " is signed with " + weak +
                  ", which browsers refuse; " +
                  (i == 0 ? "have it reissued with SHA-256" : fix));
      }
      const uint32_t flags = X509_get_extension_flags(cert);
      if ((flags & EXFLAG_XKUSAGE) != 0 &&
          (X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) ==
              0) {
        Error("cert-purpose",
              Label(cert) +
                  " has an extended key usage without serverAuth, so "
                  "browsers refuse it for a web server; " +
                  (i == 0 ? "get a certificate for TLS web servers" : fix));
      }
      if (i == 0 && (flags & EXFLAG_CA) != 0) {
        Error("cert-is-ca",
              Label(cert) +
                  " is a CA certificate (basicConstraints CA:TRUE), which "
                  "browsers refuse as a server's certificate; get a server "
                  "(end-entity) certificate");
      }
    }
    ERR_clear_error();
  }

  void CheckPublicKey(X509* cert, const std::string& fix) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
      Error("key-unreadable",
            Label(cert) + " has a public key that cannot be read; " + fix);
      return;
    }
    const int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
      const char* name = EVP_PKEY_get0_type_name(key);
      const std::string kind = type == EVP_PKEY_ED25519 ? "an Ed25519"
                               : type == EVP_PKEY_ED448 ? "an Ed448"
                               : type == EVP_PKEY_DSA   ? "a DSA"
                               : name != nullptr        ? "a " + PlainOrQuoted(name)
                                                        : "an unknown type of";
      Error("key-type",
            Label(cert) + " has " + kind +
                " key; browsers and public CAs take RSA and ECDSA keys only: " +
                fix);
    } else if (type == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) < 2048) {
      Error("key-weak",
            Label(cert) + " has a " + std::to_string(EVP_PKEY_get_bits(key)) +
                "-bit RSA key; browsers need 2048 bits at least: " + fix);
    } else if (type == EVP_PKEY_EC) {
      char group[80] = "";
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) {
        std::snprintf(group, sizeof group, "%s", "explicit parameters");
      }
      const std::string curve = group;
      if (curve != "prime256v1" && curve != "secp384r1" &&
          curve != "secp521r1") {
        Error("key-type",
              Label(cert) + " has an EC key on the curve " + PlainOrQuoted(curve) +
                  "; browsers accept P-256, P-384 and P-521 only: " + fix);
      }
    }
  }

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

}  // namespace

std::vector<Finding> CheckCertificateFiles(
    std::string_view domain, const InputFile& cert, const InputFile* key,
    X509_STORE* roots, std::chrono::system_clock::time_point now) {
  std::vector<Finding> findings =
      Checker(domain, roots, std::chrono::system_clock::to_time_t(now))
          .Run(cert, key);
  ERR_clear_error();
  return findings;
}

}  // namespace ossimar
