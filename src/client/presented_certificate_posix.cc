#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/presented_certificate.h"

namespace ossimar {
namespace {

// Called with the first header line, once the handshake is done and the
// connection is still open: the chain is copied from the TLS session.
// (libcurl's certificate information would render every certificate as
// text, a cost a fleet's probes feel.)
size_t TakeChainAtFirstHeader(char*, size_t size, size_t count, void* data) {
  auto& chain = *static_cast<PresentedChain*>(data);
  if (chain.looked) return size * count;
  chain.looked = true;
  // A reused connection presented nothing to this transfer.
  long new_connections = 0;
  if (curl_easy_getinfo(chain.easy, CURLINFO_NUM_CONNECTS, &new_connections) !=
          CURLE_OK ||
      new_connections == 0) {
    return size * count;
  }
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(chain.easy, CURLINFO_TLS_SSL_PTR, &session) !=
          CURLE_OK ||
      session == nullptr || session->backend != CURLSSLBACKEND_OPENSSL ||
      session->internals == nullptr) {
    return size * count;
  }
  const SSL* ssl = static_cast<const SSL*>(session->internals);
  // On the client's side the list starts with the server's own.
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) continue;
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) != length) continue;
    chain.der.push_back(std::move(der));
    X509_up_ref(cert);
    chain.parsed.emplace_back(cert, X509_free);
  }
  return size * count;
}

}  // namespace

CURLcode CapturePresentedChain(CURL* easy, PresentedChain& chain) {
  chain.easy = easy;
  CURLcode rc =
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TakeChainAtFirstHeader);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HEADERDATA, &chain);
  return rc;
}

std::vector<std::string> PresentedChainDER(PresentedChain& chain) {
  return std::move(chain.der);
}

std::vector<SharedCertificate> PresentedChainParsed(PresentedChain& chain) {
  return std::move(chain.parsed);
}

}  // namespace ossimar
