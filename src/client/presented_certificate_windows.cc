#include "client/presented_certificate.h"

#include <string_view>

#include "x509/first_certificate.h"

namespace ossimar {

// Schannel's handshake is not reachable through libcurl in a form as
// plain as OpenSSL's: its certificate information is read instead.
CURLcode CapturePresentedChain(CURL* easy, PresentedChain& chain) {
  chain.easy = easy;
  return curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
}

std::vector<std::string> PresentedChainDER(PresentedChain& presented) {
  std::vector<std::string> chain;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(presented.easy, CURLINFO_CERTINFO, &info) != CURLE_OK ||
      info == nullptr) {
    return chain;
  }
  // Each certificate is a list of "Name:value" entries, and "Cert:" holds
  // it as PEM, with every TLS backend.
  constexpr std::string_view kCert = "Cert:";
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (const curl_slist* entry = info->certinfo[i]; entry != nullptr;
         entry = entry->next) {
      const std::string_view line(entry->data);
      if (!line.starts_with(kCert)) continue;
      Result<std::string> der = FirstCertificateDER(line.substr(kCert.size()));
      if (der) chain.push_back(std::move(*der));
      break;
    }
  }
  return chain;
}

std::vector<SharedCertificate> PresentedChainParsed(PresentedChain&) {
  return {};
}

}  // namespace ossimar
