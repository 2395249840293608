#include "probe/served.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

#include "trust/roots.h"
#include "x509/crypto.h"

namespace ossimar {

namespace {

using CertPtr = X509Ptr;

CertPtr ParseDER(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

// Why the presented chain does not make `leaf` trusted for `domain` at
// `now`, or "" when it does: the judgement a checking TLS client makes.
std::string ChainProblem(X509_STORE* roots, const std::string& leaf_der,
                         const std::vector<std::string>& chain_der,
                         std::string domain,
                         std::chrono::system_clock::time_point now) {
  CertPtr leaf = ParseDER(leaf_der);
  if (!leaf) return "the presented certificate does not parse";
  CertStackPtr untrusted(sk_X509_new_null());
  for (const std::string& der : chain_der) {
    if (der == leaf_der) continue;
    if (CertPtr cert = ParseDER(der)) {
      if (sk_X509_push(untrusted.get(), cert.get()) > 0) cert.release();
    }
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf.get(),
                                  untrusted.get()) != 1) {
    ERR_clear_error();
    return "out of memory";
  }
  if (domain.ends_with('.')) domain.pop_back();
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param,
                             std::chrono::system_clock::to_time_t(now));
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(param, domain.c_str(), domain.size());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified == 1) return "";
  const int error = X509_STORE_CTX_get_error(ctx.get());
  if (error == X509_V_ERR_HOSTNAME_MISMATCH) {
    return "the certificate is not valid for " + domain;
  }
  return X509_verify_cert_error_string(error);
}

}  // namespace

std::string BrandedHost(std::string_view server_url) {
  constexpr std::string_view kScheme = "https://";
  constexpr std::string_view kDataCentrePrefix = "mc-";
  if (server_url.starts_with(kScheme)) server_url.remove_prefix(kScheme.size());
  if (server_url.starts_with(kDataCentrePrefix)) {
    server_url.remove_prefix(kDataCentrePrefix.size());
  }
  return "branded-" + std::string(server_url);
}

std::string CnameTarget(std::string_view branded_host) {
  branded_host = branded_host.substr(0, branded_host.find_first_of("/?#"));
  if (const std::size_t colon = branded_host.rfind(':');
      colon != std::string_view::npos &&
      branded_host.find(']', colon) == std::string_view::npos) {
    branded_host = branded_host.substr(0, colon);
  }
  return std::string(branded_host);
}

std::vector<ProbeResult> ProbeBrandedEndpoints(
    HTTPClient& client, const std::string& branded_host,
    const std::vector<std::string>& cnames, bool insecure, int parallel,
    std::chrono::system_clock::time_point now, const TimeLimits& limits) {
  return ProbeBrandedEndpoints(client, branded_host, cnames, insecure,
                               parallel, now, {}, limits);
}

std::vector<ProbeResult> ProbeBrandedEndpoints(
    HTTPClient& client, const std::string& branded_host,
    const std::vector<std::string>& cnames, bool insecure, int parallel,
    std::chrono::system_clock::time_point now, const HTTPClient::Chore& chore,
    const TimeLimits& limits) {
  std::vector<ProbeResult> results(cnames.size());
  std::vector<Request> probes;
  probes.reserve(cnames.size());
  for (const std::string& cname : cnames) {
    Result<Request> probe = NewRequest("GET", "https://" + branded_host, "");
    if (!probe) {
      // The branded host comes from the service; a URL that cannot be
      // sent fails every probe alike.
      for (ProbeResult& result : results) {
        result.unreachable = probe.error().message();
      }
      while (chore && chore()) {
      }
      return results;
    }
    probe->host = cname;
    probe->server_name = cname;
    // The certificate served now, not one a kept connection saw earlier.
    probe->fresh_connection = true;
    probe->capture_presented_leaf = true;
    probe->discard_body = true;
    // The chain is judged below, so that an untrusted one is still seen.
    probe->skip_certificate_checks = true;
    // An endpoint that never answers must not hold up the whole run.
    probe->limits = limits;
    probes.push_back(std::move(*probe));
  }

  Result<StorePtr> roots = Fail("not loaded");
  if (!insecure) roots = LoadTrustedRoots();

  // Each answer is judged as it comes in, while others are awaited, and
  // only what is learned of it is kept.
  auto judge = [&](std::size_t i, Result<Response> answer) {
    ProbeResult& result = results[i];
    if (!answer) {
      result.unreachable = answer.error().message();
      return;
    }
    result.status = answer->status_code;
    if (answer->presented_leaf_der.empty()) {
      if (!insecure) result.untrusted = "no certificate was presented";
      return;
    }
    if (Result<CertificateFacts> leaf =
            DescribeCertificate(answer->presented_leaf_der)) {
      result.leaf = std::move(*leaf);
    }
    if (insecure) return;
    if (!roots) {
      result.untrusted = roots.error().message();
      return;
    }
    result.untrusted =
        ChainProblem(roots->get(), answer->presented_leaf_der,
                     answer->presented_chain_der, cnames[i], now);
  };
  client.DoEach(probes, parallel, judge, chore);
  return results;
}

}  // namespace ossimar
