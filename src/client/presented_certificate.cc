#include "client/presented_certificate.h"

#include <string_view>

#include "x509/first_certificate.h"

namespace ossimar {

std::string PresentedLeafDER(CURL* easy) {
  curl_certinfo* chain = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &chain) != CURLE_OK ||
      chain == nullptr || chain->num_of_certs < 1) {
    return "";
  }
  // The first certificate is the server's own; each of its entries is
  // "Name:value", and "Cert:" holds it as PEM, with every TLS backend.
  constexpr std::string_view kCert = "Cert:";
  for (const curl_slist* entry = chain->certinfo[0]; entry != nullptr;
       entry = entry->next) {
    const std::string_view line(entry->data);
    if (!line.starts_with(kCert)) continue;
    Result<std::string> der = FirstCertificateDER(line.substr(kCert.size()));
    return der ? std::move(*der) : std::string();
  }
  return "";
}

}  // namespace ossimar
