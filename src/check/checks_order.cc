// Checks of the order of the certificate file: the leaf first, each
// certificate followed by its issuer, no copies, nothing outside the chain.

#include <algorithm>
#include <string>
#include <vector>

#include "check/checker.h"

namespace ossimar {

void Checker::CheckOrder() {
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
                                   std::to_string(i + 1) + "; remove it from " +
                                   cert_name_);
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
                              Label(Leaf()) + "; remove it from " + cert_name_);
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

}  // namespace ossimar
