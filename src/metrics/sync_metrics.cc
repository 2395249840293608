#include "metrics/sync_metrics.h"

#include "metrics/exposition.h"

namespace ossimar {

std::string SyncMetricsText(const SyncTally& tally, bool success,
                            std::chrono::system_clock::time_point finished,
                            std::chrono::duration<double> duration) {
  constexpr char kTenants[] = "ossimar_sync_tenants";
  constexpr char kRequests[] = "ossimar_sync_certificate_requests";
  constexpr char kSuccess[] = "ossimar_sync_run_success";
  constexpr char kLastRun[] = "ossimar_sync_last_run_timestamp_seconds";
  constexpr char kDuration[] = "ossimar_sync_run_duration_seconds";
  Exposition text;
  text.Gauge(kTenants,
             "How many tenants the last sync run ended with each action and "
             "result.");
  text.Gauge(kRequests,
             "Certificate requests the last sync run sent, retries "
             "included.");
  text.Gauge(kSuccess, "1 when the last sync run's exit status was 0.");
  text.Gauge(kLastRun, "When the last sync run ended.");
  text.Gauge(kDuration, "How long the last sync run took.");
  for (const auto& [key, count] : tally.tenants) {
    text.Sample(kTenants, {{"action", key.first}, {"result", key.second}},
                count);
  }
  text.Sample(kRequests, {}, tally.certificate_requests);
  text.Sample(kSuccess, {}, success ? 1 : 0);
  text.Sample(kLastRun, {},
              static_cast<double>(std::chrono::floor<std::chrono::seconds>(
                                      finished.time_since_epoch())
                                      .count()));
  text.Sample(kDuration, {}, duration.count());
  return text.Text();
}

}  // namespace ossimar
