#include "metrics/status_metrics.h"

#include <map>
#include <utility>

namespace ossimar {

namespace {

constexpr char kHealthy[] = "ossimar_status_domain_healthy";
constexpr char kFindings[] = "ossimar_status_findings";
constexpr char kServedNotBefore[] =
    "ossimar_status_served_certificate_not_before_timestamp_seconds";
constexpr char kServedNotAfter[] =
    "ossimar_status_served_certificate_not_after_timestamp_seconds";
constexpr char kServedWarning[] =
    "ossimar_status_served_certificate_warning_timestamp_seconds";
constexpr char kServedError[] =
    "ossimar_status_served_certificate_error_timestamp_seconds";
constexpr char kServedInfo[] = "ossimar_status_served_certificate_info";
constexpr char kFileNotAfter[] =
    "ossimar_status_file_certificate_not_after_timestamp_seconds";
constexpr char kServedRevoked[] = "ossimar_status_served_certificate_revoked";
constexpr char kLastRun[] = "ossimar_status_last_run_timestamp_seconds";
constexpr char kDuration[] = "ossimar_status_run_duration_seconds";

double Seconds(std::chrono::system_clock::time_point time) {
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch())
          .count());
}

}  // namespace

StatusMetrics::StatusMetrics(const ExpiryPolicy& policy) : policy_(policy) {
  text_.Gauge(kHealthy, "1 when the branded domain has no error, else 0.");
  text_.Gauge(kFindings,
              "How many findings of a code the domain has; codes it lacks "
              "are absent.");
  text_.Gauge(kServedNotBefore,
              "Start of validity of the leaf certificate the branded "
              "endpoint served.");
  text_.Gauge(kServedNotAfter,
              "Expiry of the leaf certificate the branded endpoint served.");
  text_.Gauge(kServedWarning,
              "When the served certificate enters its expiry warning "
              "window (by its own lifetime, or -warnBefore).");
  text_.Gauge(kServedError,
              "When the served certificate enters its expiry error window "
              "(by its own lifetime, or -errorBefore).");
  text_.Gauge(kServedInfo,
              "The identity of the served leaf certificate; always 1.");
  text_.Gauge(kFileNotAfter,
              "Expiry of the first certificate of the domain's certificate "
              "file; present even when the endpoint is unreachable.");
  text_.Gauge(kLastRun, "When the status run ended.");
  text_.Gauge(kDuration, "How long the status run took.");
}

void StatusMetrics::Add(const DomainReport& report) {
  const std::string& cname = report.target.cname;
  const std::string& tenant = report.target.tenant_id;
  const Exposition::Labels labels = {{"cname", cname}, {"tenant_id", tenant}};
  text_.Sample(kHealthy, labels, HasError(report.findings) ? 0 : 1);

  std::map<std::pair<std::string, std::string_view>, int> counts;
  for (const Finding& finding : report.findings) {
    ++counts[{finding.code, SeverityName(finding.severity)}];
  }
  for (const auto& [key, count] : counts) {
    text_.Sample(kFindings,
                 {{"cname", cname},
                  {"tenant_id", tenant},
                  {"code", key.first},
                  {"severity", key.second}},
                 count);
  }

  if (report.served && report.served->leaf) {
    const CertificateFacts& leaf = *report.served->leaf;
    const std::chrono::seconds lifetime =
        Lifetime(leaf.not_before, leaf.not_after);
    text_.Sample(kServedNotBefore, labels, Seconds(leaf.not_before));
    text_.Sample(kServedNotAfter, labels, Seconds(leaf.not_after));
    text_.Sample(kServedWarning, labels,
                 Seconds(leaf.not_after - WarningWindow(policy_, lifetime)));
    text_.Sample(kServedError, labels,
                 Seconds(leaf.not_after - ErrorWindow(policy_, lifetime)));
    text_.Sample(kServedInfo,
                 {{"cname", cname},
                  {"tenant_id", tenant},
                  {"issuer", leaf.issuer},
                  {"serial", leaf.serial_hex},
                  {"sha256", leaf.sha256_hex}},
                 1);
  }
  if (report.file_not_after) {
    text_.Sample(kFileNotAfter, labels, Seconds(*report.file_not_after));
  }
  // Declared with its first sample: a fleet whose certificates name no
  // revocation list gets no such family.
  if (report.served && report.served->revocation &&
      report.served->revocation->state != RevocationVerdict::State::kUnknown) {
    text_.Gauge(kServedRevoked,
                "1 when the served leaf certificate is on its CA's "
                "revocation list, 0 when its lists say it is not; absent "
                "when they could not tell.");
    text_.Sample(kServedRevoked, labels,
                 report.served->revocation->state ==
                         RevocationVerdict::State::kRevoked
                     ? 1
                     : 0);
  }
}

std::string StatusMetrics::Text(std::chrono::system_clock::time_point finished,
                                std::chrono::duration<double> duration) {
  text_.Sample(kLastRun, {}, Seconds(finished));
  text_.Sample(kDuration, {}, duration.count());
  return text_.Text();
}

}  // namespace ossimar
