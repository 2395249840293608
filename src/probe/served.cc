#include "probe/served.h"

#include <openssl/err.h>

#include <map>
#include <memory>
#include <utility>

#include "probe/served_chain.h"
#include "trust/roots.h"
#include "x509/crypto.h"

namespace ossimar {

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
    std::chrono::system_clock::time_point now, const TimeLimits& limits,
    bool want_revocation) {
  return ProbeBrandedEndpoints(client, branded_host, cnames, insecure,
                               parallel, now, {}, limits, want_revocation);
}

std::vector<ProbeResult> ProbeBrandedEndpoints(
    HTTPClient& client, const std::string& branded_host,
    const std::vector<std::string>& cnames, bool insecure, int parallel,
    std::chrono::system_clock::time_point now, const HTTPClient::Chore& chore,
    const TimeLimits& limits, bool want_revocation, const ProbeJudged& judged) {
  std::vector<ProbeResult> results(cnames.size());
  // Every probe goes to the same URL, parsed once for all.
  const Result<Request> model =
      NewRequest("GET", "https://" + branded_host, "");
  if (!model) {
    // The branded host comes from the service; a URL that cannot be
    // sent fails every probe alike.
    for (std::size_t i = 0; i < results.size(); ++i) {
      results[i].unreachable = model.error().message();
      if (judged) judged(i, results[i]);
    }
    while (chore && chore()) {
    }
    return results;
  }
  // Each probe is made as its turn comes, so that a fleet's worth of them
  // is never held at once.
  const HTTPClient::RequestMaker make_probe = [&](std::size_t i) {
    Request probe = *model;
    probe.host = cnames[i];
    probe.server_name = cnames[i];
    // The certificate served now, not one a kept connection saw earlier.
    probe.fresh_connection = true;
    probe.capture_presented_leaf = true;
    probe.discard_body = true;
    // The chain is judged below, so that an untrusted one is still seen.
    probe.skip_certificate_checks = true;
    // An endpoint that never answers must not hold up the whole run.
    probe.limits = limits;
    return probe;
  };

  Result<StorePtr> roots = Fail("not loaded");
  if (!insecure) roots = LoadTrustedRoots();

  std::map<std::string, std::shared_ptr<const std::string>> issuers;
  // Each answer is judged as it comes in, while others are awaited, and
  // only what is learned of it is kept.
  auto judge_one = [&](std::size_t i, Result<Response> answer) {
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
    // The TLS library's parse when it gave one; otherwise the DER's.
    X509Ptr parsed;
    X509* leaf = answer->presented_leaf.get();
    if (leaf == nullptr) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(
          answer->presented_leaf_der.data());
      parsed.reset(
          d2i_X509(nullptr, &bytes,
                   static_cast<long>(answer->presented_leaf_der.size())));
      ERR_clear_error();
      leaf = parsed.get();
    }
    if (leaf != nullptr) {
      result.leaf = DescribeCertificate(leaf, answer->presented_leaf_der);
    }
    if (want_revocation) {
      result.revocation_subject = RevocationSubjectOf(
          answer->presented_leaf_der, answer->presented_chain_der,
          roots ? roots->get() : nullptr);
      // One copy of an issuer that many domains present.
      if (result.revocation_subject && result.revocation_subject->issuer_der) {
        auto& kept = issuers[*result.revocation_subject->issuer_der];
        if (!kept) kept = result.revocation_subject->issuer_der;
        result.revocation_subject->issuer_der = kept;
      }
    }
    if (insecure) return;
    if (!roots) {
      result.untrusted = roots.error().message();
      return;
    }
    if (leaf == nullptr) {
      result.untrusted = "the presented certificate does not parse";
      return;
    }
    result.untrusted =
        answer->presented_chain.size() == answer->presented_chain_der.size()
            ? ServedChainProblem(roots->get(), leaf, answer->presented_chain,
                                 cnames[i], now)
            : ServedChainProblem(roots->get(), answer->presented_leaf_der,
                                 answer->presented_chain_der, cnames[i], now);
  };
  const auto judge = [&](std::size_t i, Result<Response> answer) {
    judge_one(i, std::move(answer));
    if (judged) judged(i, results[i]);
  };
  client.DoEachMade(cnames.size(), make_probe, parallel, judge, chore);
  return results;
}

}  // namespace ossimar
