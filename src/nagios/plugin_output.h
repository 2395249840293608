#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "expiry/expiry.h"
#include "status/status.h"

namespace ossimar {

/// Plugin exit statuses, as Nagios and Icinga read them.
inline constexpr int kPluginOk = 0;
inline constexpr int kPluginWarning = 1;
inline constexpr int kPluginCritical = 2;
inline constexpr int kPluginUnknown = 3;

/// Gathers a `status` run's reports into a monitoring plugin's answer: a
/// first line "OSSIMAR OK|WARNING|CRITICAL - summary | perfdata", then a
/// line per finding; perfdata in the C locale.
class PluginOutput {
 public:
  /// Dates are judged at `now`; `policy` gives the thresholds of days_left.
  PluginOutput(const ExpiryPolicy& policy,
               std::chrono::system_clock::time_point now, bool fleet);

  void Add(const DomainReport& report);

  /// The whole answer, ending in a line end.
  std::string Text() const;
  /// 0 OK, 1 WARNING, 2 CRITICAL.
  int ExitStatus() const;

 private:
  ExpiryPolicy policy_;
  std::chrono::system_clock::time_point now_;
  bool fleet_;
  std::size_t domains_ = 0;
  std::size_t with_errors_ = 0;
  std::size_t with_warnings_ = 0;
  std::size_t errors_ = 0;
  std::size_t warnings_ = 0;
  std::string first_name_;
  std::vector<std::string> lines_;
  // The served certificate closest to its end: days left and the
  // thresholds for it, in days.
  struct DaysLeft {
    double left;
    double warning;
    double critical;
  };
  std::optional<DaysLeft> soonest_;
};

/// The answer of a run that could not judge anything (a bad option, fleet
/// file or discovery failure): "OSSIMAR UNKNOWN - why".
std::string PluginUnknown(const std::string& why);

}  // namespace ossimar
