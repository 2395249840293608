#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/http_client.h"

namespace ossimar {

/// Where the jitter of retry waits comes from; tests pass a scripted one.
class Random {
 public:
  virtual ~Random() = default;
  /// A whole number in [low, high], every one equally likely.
  virtual std::int64_t Between(std::int64_t low, std::int64_t high) = 0;
};

/// The random source of a real run.
Random& SystemRandom();

/// How many times one certificate request is sent at most, in all.
inline constexpr int kMaxUploadAttempts = 5;
/// No wait between attempts is longer, whatever Retry-After asks.
inline constexpr std::chrono::seconds kMaxRetryWait{300};

/// Whether another attempt may succeed where `answer` failed: no answer at
/// all, or 429, 500, 502, 503 or 504.
bool IsTransient(const Result<Response>& answer);

/// The wait a Retry-After value asks for at `now`: whole seconds, or an
/// HTTP date (a date already past asks for none). Nothing when the value
/// is neither.
std::optional<std::chrono::seconds> RetryAfterWait(
    std::string_view value, std::chrono::system_clock::time_point now);

/// The wait after the transient failure of attempt `attempt` (from 1):
/// what `retry_after` asks for when it can be read, else a random wait in
/// [0, 2^(attempt-1)] s; never more than kMaxRetryWait.
std::chrono::seconds RetryWait(int attempt, std::string_view retry_after,
                               std::chrono::system_clock::time_point now,
                               Random& random);

}  // namespace ossimar
