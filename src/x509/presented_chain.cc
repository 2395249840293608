#include "x509/presented_chain.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ossimar {

namespace {

SharedCertificate ParseDER(const std::string& der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = bytes;
  SharedCertificate certificate(
      d2i_X509(nullptr, &end, static_cast<long>(der.size())), X509_free);
  // Trailing bytes make it something else than one certificate.
  if (certificate && end != bytes + der.size()) certificate.reset();
  return certificate;
}

}  // namespace

std::string LeafOfPresentedChain(const std::vector<std::string>& chain_der) {
  const std::optional<std::size_t> leaf = LeafOfPresentedChain(chain_der, {});
  return leaf ? chain_der[*leaf] : "";
}

std::optional<std::size_t> LeafOfPresentedChain(
    const std::vector<std::string>& chain_der,
    const std::vector<SharedCertificate>& given) {
  const bool complete = given.size() == chain_der.size();
  // What the TLS library parsed is one certificate, whatever it says.
  if (complete && given.size() == 1 && given[0]) return 0;
  std::vector<SharedCertificate> parsed;
  std::vector<std::size_t> position;  // in chain_der
  for (std::size_t i = 0; i < chain_der.size(); ++i) {
    if (SharedCertificate certificate =
            complete && given[i] ? given[i] : ParseDER(chain_der[i])) {
      parsed.push_back(std::move(certificate));
      position.push_back(i);
    }
  }
  if (parsed.empty()) {
    ERR_clear_error();
    return std::nullopt;
  }

  // Name and key identifiers decide who issued whom; the signatures are
  // the TLS library's business, and a wrong pick only fails a comparison.
  const auto issued_another = [&](std::size_t issuer) {
    for (std::size_t subject = 0; subject < parsed.size(); ++subject) {
      if (subject != issuer &&
          X509_check_issued(parsed[issuer].get(), parsed[subject].get()) ==
              X509_V_OK) {
        return true;
      }
    }
    return false;
  };
  std::optional<std::size_t> first_unissuing;
  std::optional<std::size_t> leaf;
  for (std::size_t i = 0; i < parsed.size() && !leaf; ++i) {
    if (issued_another(i)) continue;
    if (!first_unissuing) first_unissuing = i;
    if (X509_check_ca(parsed[i].get()) == 0) leaf = i;
  }
  // Looking at extensions queues nothing that matters to later calls of
  // the library, which the transport shares.
  ERR_clear_error();
  const std::size_t pick = leaf ? *leaf : first_unissuing.value_or(0);
  return position[pick];
}

}  // namespace ossimar
