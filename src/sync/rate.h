#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace ossimar {

/// At most `count` certificate requests in any stretch of `unit`.
struct SendRate {
  int count = 0;
  std::chrono::seconds unit{0};
};

/// Reads "N/s", "N/m" or "N/h" (N a whole number from 1).
Result<SendRate> ParseSendRate(std::string_view text);

/// A bucket of `count` tokens, each spent by one request and returned one
/// unit after it was spent: however the requests bunch, no stretch of one
/// unit holds more than `count` of them (a bucket refilled at a steady
/// pace would let nearly twice that through around a burst).
class SendWindow {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit SendWindow(SendRate rate) : rate_(rate) {}

  /// How many requests may leave at `now`.
  int Free(TimePoint now);
  /// When the next token comes back; nothing when one is free at `now`.
  std::optional<TimePoint> NextFree(TimePoint now);
  /// Spends a token for a request that left at `at`.
  void Spend(TimePoint at) { spent_.push_back(at); }

 private:
  void Forget(TimePoint now);

  SendRate rate_;
  // When each token still out was spent, oldest first.
  std::deque<TimePoint> spent_;
};

}  // namespace ossimar
