#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.h"
#include "client/time_limits.h"
#include "revocation/revocation.h"
#include "util/boxed.h"
#include "x509/certificate_facts.h"
#include "x509/crypto.h"

namespace ossimar {

/// The branded host that serves the custom domains of the data centre at
/// `server_url`: "https://mc-dc1.example:443" gives "branded-dc1.example:443"
/// (the scheme and the "mc-" prefix go, the rest stays).
std::string BrandedHost(std::string_view server_url);

/// The name that a custom domain's CNAME record must point to: the
/// branded host without its port.
std::string CnameTarget(std::string_view branded_host);

/// A certificate that an endpoint presented.
using ServedCertificate = CertificateFacts;

/// What one probe of a branded endpoint found.
struct ProbeResult {
  /// The transport's reason when no answer came (connection or TLS
  /// failure); empty when an answer came.
  std::string unreachable{};
  int status = 0;
  /// The leaf the endpoint presented (picked from the presented chain
  /// whatever its order); none when unreachable or unparsable.
  std::optional<ServedCertificate> leaf{};
  /// Why the presented chain is not trusted for the domain (trust or
  /// name check), empty when it is or when checks are off.
  std::string untrusted{};
  /// How to look the leaf up in its revocation lists, when it names any
  /// and the probe was asked to find out (boxed: few leaves name any, and
  /// a fleet keeps a result for each tenant).
  Boxed<RevocationSubject> revocation_subject{};
  /// What its revocation lists say, once looked up; none when not checked.
  Boxed<RevocationVerdict> revocation{};
};

/// Probes the branded endpoint `branded_host` for each domain in `cnames`,
/// as verification does: HTTPS GET, TLS server name and Host = the domain,
/// a new connection each, at most `parallel` at once, each within
/// `limits` (a probe past them is unreachable, with the transport's
/// reason). Certificate checks are made on the presented chain against
/// this machine's trust store unless `insecure`. Results in the order of
/// `cnames`.
std::vector<ProbeResult> ProbeBrandedEndpoints(
    HTTPClient& client, const std::string& branded_host,
    const std::vector<std::string>& cnames, bool insecure, int parallel,
    std::chrono::system_clock::time_point now,
    const TimeLimits& limits = ProbeLimits(), bool want_revocation = false);
/// Told each result as soon as it is judged, with its index.
using ProbeJudged = std::function<void(std::size_t, const ProbeResult&)>;

/// The same, doing `chore` while the probes wait for the network (see
/// HTTPClient::DoEach) and telling `judged`, when set, of each result.
std::vector<ProbeResult> ProbeBrandedEndpoints(
    HTTPClient& client, const std::string& branded_host,
    const std::vector<std::string>& cnames, bool insecure, int parallel,
    std::chrono::system_clock::time_point now, const HTTPClient::Chore& chore,
    const TimeLimits& limits = ProbeLimits(), bool want_revocation = false,
    const ProbeJudged& judged = {});

/// How many domains of a fleet a run looks at at once with `parallel`
/// probes under way: enough that the probes are rarely without work as one
/// part of the fleet ends and the next starts, and few enough that what is
/// learned of them is a small part of a run's memory, whatever the fleet's
/// size.
std::size_t DomainsAtOnce(int parallel);

/// Probes as ProbeBrandedEndpoints does, a part of a fleet at a time: the
/// trust store is loaded once for every part, and an issuer that many
/// endpoints present is kept once.
class BrandedEndpointProber {
 public:
  BrandedEndpointProber(HTTPClient& client, std::string branded_host,
                        bool insecure, int parallel, TimeLimits limits,
                        bool want_revocation);

  /// Probes the endpoint of each domain in `cnames`; results in their
  /// order, each told to `judged` (when set) as soon as it is judged.
  std::vector<ProbeResult> Probe(const std::vector<std::string>& cnames,
                                 std::chrono::system_clock::time_point now,
                                 const HTTPClient::Chore& chore = {},
                                 const ProbeJudged& judged = {});

 private:
  void Judge(ProbeResult& result, const std::string& cname,
             Result<Response> answer,
             std::chrono::system_clock::time_point now);

  HTTPClient& client_;
  std::string branded_host_;
  bool insecure_;
  int parallel_;
  TimeLimits limits_;
  bool want_revocation_;
  Result<StorePtr> roots_;
  std::map<std::string, std::shared_ptr<const std::string>> issuers_;
};

}  // namespace ossimar
