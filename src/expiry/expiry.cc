#include "expiry/expiry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ossimar {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr seconds kDay{24 * 60 * 60};
constexpr seconds kDefaultWarning = 30 * kDay;
constexpr seconds kDefaultError = 7 * kDay;
// A window longer than any certificate, and far from seconds' limits.
constexpr seconds kLongest = 100 * 366 * kDay;

seconds ShareOf(seconds lifetime, double share) {
  return seconds{static_cast<seconds::rep>(
      std::floor(static_cast<double>(lifetime.count()) * share))};
}

seconds Window(const std::optional<ExpiryThreshold>& threshold,
               seconds default_before, double default_share,
               seconds lifetime) {
  if (!threshold) {
    return std::min(default_before, ShareOf(lifetime, default_share));
  }
  if (threshold->share) return ShareOf(lifetime, *threshold->share);
  return threshold->before.value_or(seconds{0});
}

}  // namespace

Result<ExpiryThreshold> ParseExpiryThreshold(std::string_view text) {
  const Error bad(
      "want a whole number of days, hours or minutes (20d, 36h, 90m) or a "
      "share of the lifetime (33%)");
  if (text.size() < 2) return Fail(bad);
  const char unit = text.back();
  const std::string_view number = text.substr(0, text.size() - 1);
  if (unit == '%') {
    double percent = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), percent,
                        std::chars_format::fixed);
    if (error != std::errc() || end != number.data() + number.size() ||
        !(percent > 0) || percent > 100) {
      return Fail(bad);
    }
    return ExpiryThreshold{.share = percent / 100};
  }
  seconds per_unit{0};
  switch (unit) {
    case 'd': per_unit = kDay; break;
    case 'h': per_unit = seconds{60 * 60}; break;
    case 'm': per_unit = seconds{60}; break;
    default: return Fail(bad);
  }
  long long count = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), count);
  if (error != std::errc() || end != number.data() + number.size() ||
      count < 0 || count > kLongest / per_unit) {
    return Fail(bad);
  }
  return ExpiryThreshold{.before = count * per_unit};
}

seconds WarningWindow(const ExpiryPolicy& policy, seconds lifetime) {
  return Window(policy.warn, kDefaultWarning, 1.0 / 3, lifetime);
}

seconds ErrorWindow(const ExpiryPolicy& policy, seconds lifetime) {
  return Window(policy.error, kDefaultError, 1.0 / 10, lifetime);
}

seconds Lifetime(system_clock::time_point not_before,
                 system_clock::time_point not_after) {
  return std::max(seconds{0},
                  std::chrono::floor<seconds>(not_after - not_before));
}

ExpiryLevel JudgeExpiry(const ExpiryPolicy& policy,
                        system_clock::time_point not_before,
                        system_clock::time_point not_after,
                        system_clock::time_point now) {
  if (now >= not_after) return ExpiryLevel::kExpired;
  const auto left = not_after - now;
  const seconds lifetime = Lifetime(not_before, not_after);
  if (left <= ErrorWindow(policy, lifetime)) return ExpiryLevel::kError;
  if (left <= WarningWindow(policy, lifetime)) {
    return ExpiryLevel::kWarning;
  }
  return ExpiryLevel::kFine;
}

long DaysLeft(system_clock::time_point now, system_clock::time_point until) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::days>(until - now).count());
}

std::string SpanText(seconds span) {
  const bool past = span < seconds{0};
  const seconds length = past ? -span : span;
  if (length < 2 * kDay) {
    const auto hours = std::chrono::floor<std::chrono::hours>(length).count();
    return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
  }
  const auto days = std::chrono::floor<std::chrono::days>(length).count();
  return std::to_string(days) + " days";
}

}  // namespace ossimar
