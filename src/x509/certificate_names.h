#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "util/text.h"

namespace ossimar {

/// The bytes of an ASN.1 string, as stored.
std::string ASN1Text(const ASN1_STRING* value);

/// How findings name the certificate that issued `cert`: the Common Name
/// of its issuer, else the issuer's whole name on one line.
std::string IssuerText(const X509* cert);

/// Whether the chain verification error `code` says that the issuer of a
/// certificate was found neither among the sent certificates nor among
/// the trusted ones.
bool IsMissingIssuer(int code);

/// Whether `cert` is signed with a digest that browsers refuse: SHA-1,
/// MD5, MD4 or MD2.
bool HasRefusedDigest(const X509* cert);

/// The digest `cert` is signed with, as findings name it: "SHA-1", "MD5",
/// "MD4" or "MD2" for those browsers refuse, libcrypto's short name for
/// any other, null when it is unknown.
const char* SignatureDigestName(const X509* cert);

}  // namespace ossimar
