#include "x509/certificate_names.h"

#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include "util/text.h"

namespace ossimar {

std::string ASN1Text(const ASN1_STRING* value) {
  return std::string(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
      static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::string IssuerText(const X509* cert) {
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (index >= 0) {
    return PlainOrQuoted(
        ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index))));
  }
  char text[256];
  X509_NAME_oneline(issuer, text, sizeof text);
  return PlainOrQuoted(text);
}

bool IsMissingIssuer(int code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         code == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

namespace {

int SignatureDigest(const X509* cert) {
  int digest = NID_undef;
  int algorithm = NID_undef;
  OBJ_find_sigid_algs(X509_get_signature_nid(cert), &digest, &algorithm);
  return digest;
}

const char* RefusedDigestName(int digest) {
  return digest == NID_sha1  ? "SHA-1"
         : digest == NID_md5 ? "MD5"
         : digest == NID_md4 ? "MD4"
         : digest == NID_md2 ? "MD2"
                             : nullptr;
}

}  // namespace

bool HasRefusedDigest(const X509* cert) {
  return RefusedDigestName(SignatureDigest(cert)) != nullptr;
}

const char* SignatureDigestName(const X509* cert) {
  const int digest = SignatureDigest(cert);
  if (const char* refused = RefusedDigestName(digest)) return refused;
  return digest != NID_undef ? OBJ_nid2sn(digest) : nullptr;
}

}  // namespace ossimar
