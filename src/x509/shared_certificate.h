#pragma once

#include <memory>

// libcrypto's certificate, declared as its own headers declare it, so that
// what includes this (the HTTP client's interface) needs none of them.
typedef struct x509_st X509;  // NOLINT: the C library's own declaration

namespace ossimar {

/// A parsed certificate held by several owners: the TLS session's own,
/// handed on, so that judging what a server presented parses nothing
/// again. Made with X509_free as its deleter.
using SharedCertificate = std::shared_ptr<X509>;

}  // namespace ossimar
