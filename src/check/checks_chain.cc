// The trust walk: the chain as libcrypto builds it from the file and this
// machine's roots, and what it found wrong with it.

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "check/checker.h"
#include "x509/certificate_names.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

bool HasNameConstraints(const X509* cert) {
  return X509_get_ext_by_NID(cert, NID_name_constraints, -1) >= 0;
}

std::string Count(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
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

}  // namespace

int Checker::CollectErrors(int ok, X509_STORE_CTX* ctx) {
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

void Checker::VerifyChain() {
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
  CertStackPtr chain(X509_STORE_CTX_get1_chain(context.get()));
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

void Checker::CheckChain() {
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
      for (std::size_t i = index.value_or(chain_.size()) + 1; i < chain_.size();
           ++i) {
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
      Error(
          "chain-path-length",
          Label(cert) + " allows " +
              (allowed == 0 ? std::string("no intermediate")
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
bool Checker::ReportedFor(int code, const X509* cert) const {
  return std::ranges::any_of(chain_errors_, [&](const ChainError& e) {
    return e.code == code && e.cert && X509_cmp(e.cert.get(), cert) == 0;
  });
}

}  // namespace ossimar
