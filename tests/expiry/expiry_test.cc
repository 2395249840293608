#include "expiry/expiry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossimar {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr hours kDay{24};

const char* LevelName(ExpiryLevel level) {
  switch (level) {
    case ExpiryLevel::kFine: return "fine";
    case ExpiryLevel::kWarning: return "warning";
    case ExpiryLevel::kError: return "error";
    case ExpiryLevel::kExpired: return "expired";
  }
  return "?";
}

ExpiryThreshold Parsed(const char* text) {
  Result<ExpiryThreshold> threshold = ParseExpiryThreshold(text);
  EXPECT_TRUE(threshold.has_value()) << text;
  return threshold ? *threshold : ExpiryThreshold{};
}

TEST(ExpiryTest, DefaultWindowsFollowTheLifetime) {
  struct Case {
    const char* name;
    hours lifetime;
    // Time left at the moment judged.
    seconds left;
    ExpiryLevel level;
  };
  const std::vector<Case> cases = {
      // 6 days: a third is 2 days, a tenth 14.4 hours.
      {"6-day certificate on its first day", 6 * kDay, 5 * kDay + hours{12},
       ExpiryLevel::kFine},
      {"6-day certificate with 2 days left", 6 * kDay, 2 * kDay,
       ExpiryLevel::kWarning},
      {"6-day certificate with 15 hours left", 6 * kDay, hours{15},
       ExpiryLevel::kWarning},
      {"6-day certificate with 14 hours left", 6 * kDay, hours{14},
       ExpiryLevel::kError},
      // 47 days: a third is 15.67 days, a tenth 4.7 days.
      {"47-day certificate with 16 days left", 47 * kDay, 16 * kDay,
       ExpiryLevel::kFine},
      {"47-day certificate with 15 days left", 47 * kDay, 15 * kDay,
       ExpiryLevel::kWarning},
      {"47-day certificate with 5 days left", 47 * kDay, 5 * kDay,
       ExpiryLevel::kWarning},
      {"47-day certificate with 4 days left", 47 * kDay, 4 * kDay,
       ExpiryLevel::kError},
      // 90 days: 30 and 7 days, as before lifetimes were taken into account.
      {"90-day certificate with 31 days left", 90 * kDay, 31 * kDay,
       ExpiryLevel::kFine},
      {"90-day certificate with 30 days left", 90 * kDay, 30 * kDay,
       ExpiryLevel::kWarning},
      {"90-day certificate with 8 days left", 90 * kDay, 8 * kDay,
       ExpiryLevel::kWarning},
      {"90-day certificate with 7 days left", 90 * kDay, 7 * kDay,
       ExpiryLevel::kError},
      // 398 days: the fixed 30 and 7 days are the lesser.
      {"398-day certificate with 31 days left", 398 * kDay, 31 * kDay,
       ExpiryLevel::kFine},
      {"398-day certificate with 29 days left", 398 * kDay, 29 * kDay,
       ExpiryLevel::kWarning},
      {"398-day certificate with 6 days left", 398 * kDay, 6 * kDay,
       ExpiryLevel::kError},
      {"398-day certificate a second past its end", 398 * kDay, seconds{-1},
       ExpiryLevel::kExpired},
  };
  const system_clock::time_point now = system_clock::from_time_t(1803902400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const system_clock::time_point not_after = now + c.left;
    EXPECT_STREQ(LevelName(JudgeExpiry(ExpiryPolicy{}, not_after - c.lifetime,
                                       not_after, now)),
                 LevelName(c.level));
  }
}

TEST(ExpiryTest, GivenThresholds) {
  struct Case {
    const char* warn;
    const char* error;
    hours lifetime;
    seconds left;
    ExpiryLevel level;
  };
  const std::vector<Case> cases = {
      {"20d", nullptr, 90 * kDay, 21 * kDay, ExpiryLevel::kFine},
      {"20d", nullptr, 90 * kDay, 20 * kDay, ExpiryLevel::kWarning},
      // The error window keeps its default when only the warning is given.
      {"20d", nullptr, 90 * kDay, 7 * kDay, ExpiryLevel::kError},
      {"36h", "90m", 6 * kDay, hours{37}, ExpiryLevel::kFine},
      {"36h", "90m", 6 * kDay, hours{36}, ExpiryLevel::kWarning},
      {"36h", "90m", 6 * kDay, minutes{91}, ExpiryLevel::kWarning},
      {"36h", "90m", 6 * kDay, minutes{90}, ExpiryLevel::kError},
      // Shares of the lifetime, fractions allowed.
      {"50%", "12.5%", 8 * kDay, 4 * kDay + seconds{1}, ExpiryLevel::kFine},
      {"50%", "12.5%", 8 * kDay, 4 * kDay, ExpiryLevel::kWarning},
      {"50%", "12.5%", 8 * kDay, kDay, ExpiryLevel::kError},
      // An error window wider than the warning's still makes an error.
      {"1d", "10d", 90 * kDay, 5 * kDay, ExpiryLevel::kError},
      {"0d", "0m", 90 * kDay, hours{1}, ExpiryLevel::kFine},
  };
  const system_clock::time_point now = system_clock::from_time_t(1803902400);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.warn) + " " + (c.error ? c.error : "-") + " " +
                 std::to_string(c.left.count()));
    ExpiryPolicy policy;
    policy.warn = Parsed(c.warn);
    if (c.error != nullptr) policy.error = Parsed(c.error);
    const system_clock::time_point not_after = now + c.left;
    EXPECT_STREQ(LevelName(JudgeExpiry(policy, not_after - c.lifetime,
                                       not_after, now)),
                 LevelName(c.level));
  }
}

TEST(ExpiryTest, ThresholdsThatDoNotParse) {
  for (const char* text : {"", "d", "20", "20 d", "20D", "-1d", "1.5d", "20s",
                           "0%", "101%", "%", "33%%", "1e2%", "x%",
                           "99999999999999999999d", "40000d"}) {
    SCOPED_TRACE(text);
    Result<ExpiryThreshold> threshold = ParseExpiryThreshold(text);
    ASSERT_FALSE(threshold.has_value());
    EXPECT_EQ(threshold.error().message(),
              "want a whole number of days, hours or minutes (20d, 36h, 90m) "
              "or a share of the lifetime (33%)");
  }
}

TEST(ExpiryTest, DaysLeftAndSpansAgree) {
  struct Case {
    seconds left;
    long days_left;
    std::string span;
  };
  const std::vector<Case> cases = {
      {20 * kDay + hours{5}, 20, "20 days"},
      {2 * kDay, 2, "2 days"},
      {kDay + hours{23}, 1, "47 hours"},
      {hours{1} + minutes{59}, 0, "1 hour"},
      {minutes{59}, 0, "0 hours"},
      // Expired a day and a few seconds ago: -1 and "24 hours ago", where
      // rounding down would say -2.
      {-kDay - seconds{5}, -1, "24 hours"},
      {-3 * kDay - hours{1}, -3, "3 days"},
  };
  const system_clock::time_point now = system_clock::from_time_t(1803902400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(DaysLeft(now, now + c.left), c.days_left);
    EXPECT_EQ(SpanText(c.left), c.span);
  }
}

}  // namespace
}  // namespace ossimar
