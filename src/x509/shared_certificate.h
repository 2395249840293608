#pragma once

#include <openssl/types.h>

#include <memory>

namespace ossimar {

/// A parsed certificate held by several owners: the TLS session's own,
/// handed on, so that judging what a server presented parses nothing
/// again. Made with X509_free as its deleter.
using SharedCertificate = std::shared_ptr<X509>;

}  // namespace ossimar
