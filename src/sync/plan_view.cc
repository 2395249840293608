#include "sync/plan_view.h"

#include "sync/plan.h"
#include "util/text.h"

namespace ossimar {

std::string CertificateLine(const CertificateFacts& facts) {
  return PlainOrQuotedNameLine(facts.subject) + " (issuer " +
         PlainOrQuotedNameLine(facts.issuer) + ", serial " + facts.serial_hex +
         ", not after " + RFC3339(facts.not_after).substr(0, 10) + ")";
}

std::string ServedLine(const ProbeResult& probe,
                       std::chrono::system_clock::time_point now) {
  if (!probe.unreachable.empty()) return "unreachable";
  if (!ServesTrustedCertificate(probe, now)) return "nothing trusted served";
  return CertificateLine(*probe.leaf);
}

}  // namespace ossimar
