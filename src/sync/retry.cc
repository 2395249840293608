#include "sync/retry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>

namespace ossimar {
namespace {

class SystemRandomSource : public Random {
 public:
  std::int64_t Between(std::int64_t low, std::int64_t high) override {
    return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
  }

 private:
  std::mt19937_64 engine_{std::random_device{}()};
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `text[at]`; nothing when one is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at,
                          std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The preferred HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT", which is
// the one servers are bound to send.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(
    std::string_view text) {
  constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                     "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) {
    return std::nullopt;
  }
  const auto month_at =
      std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month_at == kMonths.end()) return std::nullopt;
  const std::optional<int> day = Digits(text, 5, 2);
  const std::optional<int> year = Digits(text, 12, 4);
  const std::optional<int> hour = Digits(text, 17, 2);
  const std::optional<int> minute = Digits(text, 20, 2);
  const std::optional<int> second = Digits(text, 23, 2);
  if (!day || !year || !hour || !minute || !second || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(*year),
      std::chrono::month(static_cast<unsigned>(month_at - kMonths.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

}  // namespace

Random& SystemRandom() {
  static SystemRandomSource source;
  return source;
}

bool IsTransient(const Result<Response>& answer) {
  if (!answer) return true;
  const int status = answer->status_code;
  return status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

std::optional<std::chrono::seconds> RetryAfterWait(
    std::string_view value, std::chrono::system_clock::time_point now) {
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), IsDigit)) {
    // Anything past the cap waits the cap, so a long number is not read
    // past the point where it would overflow.
    std::int64_t seconds = 0;
    for (const char c : value) {
      seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'),
                                       std::numeric_limits<std::int32_t>::max());
    }
    return std::chrono::seconds(seconds);
  }
  const auto date = ParseHTTPDate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::seconds(0);
  // A part of a second still to wait counts as a whole one.
  return std::chrono::ceil<std::chrono::seconds>(*date - now);
}

std::chrono::seconds RetryWait(int attempt, std::string_view retry_after,
                               std::chrono::system_clock::time_point now,
                               Random& random) {
  std::chrono::seconds wait;
  if (const auto asked = RetryAfterWait(retry_after, now); asked) {
    wait = *asked;
  } else {
    const std::int64_t base = std::int64_t{1} << std::clamp(attempt - 1, 0, 16);
    wait = std::chrono::seconds(random.Between(0, base));
  }
  return std::min(wait, kMaxRetryWait);
}

}  // namespace ossimar
