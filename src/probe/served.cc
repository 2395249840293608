#include "probe/served.h"

#include <openssl/err.h>

#include <algorithm>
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
  // A colon with a ']' after it lies inside an IPv6 literal and is no port separator: "[::1]"
  // stays whole, "[::1]:443" gives "[::1]".
  if (const std::size_t colon = branded_host.rfind(':');
      colon != std::string_view::npos &&
      branded_host.find(']', colon) == std::string_view::npos) {
    branded_host = branded_host.substr(0, colon);
  }
  return std::string(branded_host);
}

std::size_t DomainsAtOnce(int parallel) {
  return std::max<std::size_t>(512, 32 * static_cast<std::size_t>(parallel));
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
  return BrandedEndpointProber(client, branded_host, insecure, parallel, limits,
                               want_revocation)
      .Probe(cnames, now, chore, judged);
}

BrandedEndpointProber::BrandedEndpointProber(HTTPClient& client,
                                             std::string branded_host,
                                             bool insecure, int parallel,
                                             TimeLimits limits,
                                             bool want_revocation)
    : client_(client),
      branded_host_(std::move(branded_host)),
      insecure_(insecure),
      parallel_(parallel),
      limits_(limits),
      want_revocation_(want_revocation),
      roots_(Fail("not loaded")) {
  if (!insecure_) roots_ = LoadTrustedRoots();
}

std::vector<ProbeResult> BrandedEndpointProber::Probe(
    const std::vector<std::string>& cnames,
    std::chrono::system_clock::time_point now, const HTTPClient::Chore& chore,
    const ProbeJudged& judged) {
  std::vector<ProbeResult> results(cnames.size());
  // Every probe goes to the same URL, parsed once for all.
  const Result<Request> model =
      NewRequest("GET", "https://" + branded_host_, "");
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
    probe.limits = limits_;
    return probe;
  };
  // Each answer is judged as it comes in, while others are awaited, and
  // only what is learned of it is kept.
  const auto judge = [&](std::size_t i, Result<Response> answer) {
    Judge(results[i], cnames[i], std::move(answer), now);
    if (judged) judged(i, results[i]);
  };
  client_.DoEachMade(cnames.size(), make_probe, parallel_, judge, chore);
  return results;
}

void BrandedEndpointProber::Judge(ProbeResult& result, const std::string& cname,
                                  Result<Response> answer,
                                  std::chrono::system_clock::time_point now) {
  if (!answer) {
    result.unreachable = answer.error().message();
    return;
  }
  result.status = answer->status_code;
  if (answer->presented_leaf_der.empty()) {
    if (!insecure_) result.untrusted = "no certificate was presented";
    return;
  }
  // The TLS library's parse when it gave one; otherwise the DER's.
  X509Ptr parsed;
  X509* leaf = answer->presented_leaf.get();
  if (leaf == nullptr) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(
        answer->presented_leaf_der.data());
    parsed.reset(d2i_X509(
        nullptr, &bytes, static_cast<long>(answer->presented_leaf_der.size())));
    ERR_clear_error();
    leaf = parsed.get();
  }
  if (leaf != nullptr) {
    result.leaf = DescribeCertificate(leaf, answer->presented_leaf_der);
  }
  if (want_revocation_) {
    result.revocation_subject = RevocationSubjectOf(
        answer->presented_leaf_der, answer->presented_chain_der,
        roots_ ? roots_->get() : nullptr);
    // One copy of an issuer that many domains present.
    if (result.revocation_subject && result.revocation_subject->issuer_der) {
      auto& kept = issuers_[*result.revocation_subject->issuer_der];
      if (!kept) kept = result.revocation_subject->issuer_der;
      result.revocation_subject->issuer_der = kept;
    }
  }
  if (insecure_) return;
  if (!roots_) {
    result.untrusted = roots_.error().message();
    return;
  }
  if (leaf == nullptr) {
    result.untrusted = "the presented certificate does not parse";
    return;
  }
  result.untrusted =
      answer->presented_chain.size() == answer->presented_chain_der.size()
          ? ServedChainProblem(roots_->get(), leaf, answer->presented_chain,
                               cname, now)
          : ServedChainProblem(roots_->get(), answer->presented_leaf_der,
                               answer->presented_chain_der, cname, now);
}

}  // namespace ossimar
