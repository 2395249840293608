#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ossimar {

/// When a certificate's coming expiry is worth reporting: a fixed time
/// before its end, or a share of its lifetime.
struct ExpiryThreshold {
  /// Set for a fixed time ("20d", "36h", "90m").
  std::optional<std::chrono::seconds> before{};
  /// Set for a share of the lifetime ("33%"), as a fraction (0.33).
  std::optional<double> share{};
};

/// The warning and error windows before a certificate's end. An unset
/// threshold takes the default: min(30 days, a third of the lifetime) for
/// the warning, min(7 days, a tenth of it) for the error, which for a
/// 90-day certificate are 30 and 7 days.
struct ExpiryPolicy {
  std::optional<ExpiryThreshold> warn{};
  std::optional<ExpiryThreshold> error{};
};

/// Reads "20d", "36h", "90m" (a whole number and a unit) or "33%" (a share
/// of the lifetime, fractions allowed, above 0 and at most 100).
Result<ExpiryThreshold> ParseExpiryThreshold(std::string_view text);

/// The length of the windows before the end of a certificate that is
/// valid for `lifetime` in all.
std::chrono::seconds WarningWindow(const ExpiryPolicy& policy,
                                   std::chrono::seconds lifetime);
std::chrono::seconds ErrorWindow(const ExpiryPolicy& policy,
                                 std::chrono::seconds lifetime);

/// From `not_before` to `not_after`, never negative.
std::chrono::seconds Lifetime(std::chrono::system_clock::time_point not_before,
                              std::chrono::system_clock::time_point not_after);

/// How close a certificate is to its end at `now`.
enum class ExpiryLevel { kFine, kWarning, kError, kExpired };

ExpiryLevel JudgeExpiry(const ExpiryPolicy& policy,
                        std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after,
                        std::chrono::system_clock::time_point now);

/// Whole days from `now` to `until`, counted towards zero: 1 for a day and
/// a half left, -1 for a day and a half past, so that the figure and the
/// "N days ago" of a message agree.
long DaysLeft(std::chrono::system_clock::time_point now,
              std::chrono::system_clock::time_point until);

/// A span for messages: "20 days", or "36 hours" when less than two days
/// ("1 hour", "0 hours" under an hour).
std::string SpanText(std::chrono::seconds span);

}  // namespace ossimar
