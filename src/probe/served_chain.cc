#include "probe/served_chain.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "x509/certificate_names.h"
#include "x509/crypto.h"

namespace ossimar {

namespace {

// What OpenSSL-based clients (curl, Python, s_client) ask for by default.
constexpr int kClientSecurityLevel = 2;

X509Ptr ParseDER(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

// Looks the issuer of `cert` up among the self-signed certificates of the
// store alone, the one valid at the verification time first.
int GetAnchorIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  *issuer = nullptr;
  CertStackPtr candidates(
      X509_STORE_CTX_get1_certs(ctx, X509_get_issuer_name(cert)));
  if (!candidates) return 0;
  const std::time_t when =
      X509_VERIFY_PARAM_get_time(X509_STORE_CTX_get0_param(ctx));
  X509* chosen = nullptr;
  for (int i = 0; i < sk_X509_num(candidates.get()); ++i) {
    X509* candidate = sk_X509_value(candidates.get(), i);
    if (X509_self_signed(candidate, 0) != 1 ||
        X509_check_issued(candidate, cert) != X509_V_OK) {
      continue;
    }
    std::time_t at = when;
    const bool current =
        X509_cmp_time(X509_get0_notBefore(candidate), &at) <= 0 &&
        X509_cmp_time(X509_get0_notAfter(candidate), &at) > 0;
    if (chosen == nullptr || current) chosen = candidate;
    if (current) break;
  }
  if (chosen == nullptr) return 0;
  X509_up_ref(chosen);
  *issuer = chosen;
  return 1;
}

// How a message names `cert`, found at `depth` of the chain.
std::string Label(X509* cert, int depth) {
  if (depth <= 0) return "the certificate";
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  std::string name;
  if (index >= 0) {
    name =
        ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  } else {
    char text[256];
    X509_NAME_oneline(subject, text, sizeof text);
    name = text;
  }
  return std::string(X509_self_signed(cert, 0) == 1 ? "the root \""
                                                    : "the intermediate \"") +
         PlainOrQuoted(name) + "\"";
}

std::string KeyTooSmall(const std::string& whose, X509* cert) {
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return whose + " has a key that cannot be read";
  const int type = EVP_PKEY_get_base_id(key);
  const std::string bits = std::to_string(EVP_PKEY_get_bits(key));
  // The sizes that give the level's 112 bits of strength.
  if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) {
    return whose + "'s RSA key of " + bits +
           " bits is too small (at least 2048 needed)";
  }
  if (type == EVP_PKEY_DSA) {
    return whose + "'s DSA key of " + bits +
           " bits is too small (at least 2048 needed)";
  }
  if (type == EVP_PKEY_EC) {
    return whose + "'s EC key of " + bits +
           " bits is too small (at least 224 needed)";
  }
  return whose + "'s key has " +
         std::to_string(EVP_PKEY_get_security_bits(key)) +
         " bits of strength, too few (at least 112 needed)";
}

std::string DigestTooWeak(const std::string& who, X509* cert) {
  const char* name = SignatureDigestName(cert);
  return who + " is signed with " +
         (name != nullptr ? std::string(name) : "a weak digest") +
         ", which clients refuse (SHA-256 or stronger needed)";
}

std::string MissingIssuer(X509* cert, int depth) {
  const std::string issued = Label(cert, depth);
  return "the chain lacks the intermediate certificate \"" + IssuerText(cert) +
         "\" that issued " + issued +
         " (clients hold roots, not intermediates): add it after " + issued +
         " in the uploaded chain";
}

}  // namespace

std::string ServedChainProblem(X509_STORE* roots, const std::string& leaf_der,
                               const std::vector<std::string>& chain_der,
                               std::string domain,
                               std::chrono::system_clock::time_point now) {
  X509Ptr leaf = ParseDER(leaf_der);
  if (!leaf) return "the presented certificate does not parse";
  std::vector<SharedCertificate> chain;
  for (const std::string& der : chain_der) {
    if (der == leaf_der) continue;
    if (X509Ptr cert = ParseDER(der)) {
      chain.emplace_back(cert.release(), X509_free);
    }
  }
  return ServedChainProblem(roots, leaf.get(), chain, std::move(domain), now);
}

std::string ServedChainProblem(X509_STORE* roots, X509* leaf,
                               const std::vector<SharedCertificate>& chain,
                               std::string domain,
                               std::chrono::system_clock::time_point now) {
  CertStackPtr untrusted(sk_X509_new_null());
  for (const SharedCertificate& cert : chain) {
    if (!cert || cert.get() == leaf || X509_cmp(cert.get(), leaf) == 0) {
      continue;
    }
    if (untrusted && sk_X509_push(untrusted.get(), cert.get()) > 0) {
      X509_up_ref(cert.get());
    }
  }
  // Contexts take the lookup from their store when they are made.
  X509_STORE_set_get_issuer(roots, &GetAnchorIssuer);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || !untrusted ||
      X509_STORE_CTX_init(ctx.get(), roots, leaf, untrusted.get()) != 1) {
    ERR_clear_error();
    return "out of memory";
  }
  if (domain.ends_with('.')) domain.pop_back();
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(param, domain.c_str(), domain.size());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_auth_level(param, kClientSecurityLevel);
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified == 1) return "";
  const int error = X509_STORE_CTX_get_error(ctx.get());
  const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
  X509* cert = X509_STORE_CTX_get_current_cert(ctx.get());
  if (cert == nullptr) cert = leaf;
  if (error == X509_V_ERR_HOSTNAME_MISMATCH) {
    return "the certificate is not valid for " + domain;
  }
  if (error == X509_V_ERR_EE_KEY_TOO_SMALL) {
    return KeyTooSmall("the certificate", leaf);
  }
  if (error == X509_V_ERR_CA_KEY_TOO_SMALL) {
    return KeyTooSmall(Label(cert, depth), cert);
  }
  if (error == X509_V_ERR_CA_MD_TOO_WEAK) {
    return DigestTooWeak(Label(cert, depth), cert);
  }
  if (IsMissingIssuer(error)) return MissingIssuer(cert, depth);
  return X509_verify_cert_error_string(error);
}

}  // namespace ossimar
