/*
 * Checks how long the sync waits between attempts and which answers earn another one. The current
 * time and the source of randomness are arguments of the functions under test, so a fixed instant
 * and a Random that gives the top of its range turn each wait into an exact number. One table
 * covers the reading of Retry-After alone, the next how that value and the attempt number combine
 * into a wait.
 */
#include "sync/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ossimar {
namespace {

using std::chrono::seconds;

// 2024-03-05 10:00:00 UTC.
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) +
    std::chrono::hours(10);

// Answers the top of every range it is asked for, and records the ranges.
class HighestRandom : public Random {
 public:
  std::int64_t Between(std::int64_t low, std::int64_t high) override {
    asked.emplace_back(low, high);
    // With the top of the range, the drawn wait equals the limit of the schedule, so a case can
    // expect 4 s and not a value from 0 to 4.
    return high;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
};

TEST(RetryTest, RetryAfterIsReadAsSecondsOrAnHTTPDate) {
  struct Case {
    std::string value;
    std::optional<seconds> wait;
  };
  const std::vector<Case> cases = {
      {"120", seconds(120)},
      {"0", seconds(0)},
      {"Tue, 05 Mar 2024 10:00:42 GMT", seconds(42)},
      {"Tue, 05 Mar 2024 11:00:00 GMT", seconds(3600)},
      // A date already past asks for no wait at all.
      {"Tue, 05 Mar 2024 09:59:00 GMT", seconds(0)},
      {"Mon, 04 Mar 2024 10:00:00 GMT", seconds(0)},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {" 7", std::nullopt},
      {"7 s", std::nullopt},
      {"Tue, 05 Mar 2024 10:00:42 UTC", std::nullopt},
      {"Tue, 31 Feb 2024 10:00:42 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 25:00:42 GMT", std::nullopt},
      {"Tuesday, 05-Mar-24 10:00:42 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A date counts from kNow, so 10:00:42 less 10:00:00 gives 42 s. An unreadable value gives
    // nullopt, which must stay distinct from a readable wait of zero.
    EXPECT_EQ(RetryAfterWait(c.value, kNow), c.wait);
  }
}

TEST(RetryTest, WaitsDoubleWithFullJitterUnlessTheServiceSaysHowLong) {
  struct Case {
    std::string name;
    int attempt;
    std::string retry_after;
    seconds wait;
    // The range the random wait was drawn from, when one was.
    std::optional<std::pair<std::int64_t, std::int64_t>> drawn;
  };
  // Without a usable Retry-After the limit is 2^(attempt - 1) seconds, so attempt 4 draws from 0
  // to 8. The service's own figure is capped at 300 s, even when it has too many digits for a
  // 64-bit integer.
  const std::vector<Case> cases = {
      {"first", 1, "", seconds(1), std::pair<std::int64_t, std::int64_t>(0, 1)},
      {"second", 2, "", seconds(2), std::pair<std::int64_t, std::int64_t>(0, 2)},
      {"third", 3, "", seconds(4), std::pair<std::int64_t, std::int64_t>(0, 4)},
      {"fourth", 4, "", seconds(8), std::pair<std::int64_t, std::int64_t>(0, 8)},
      {"seconds asked", 1, "30", seconds(30), std::nullopt},
      {"date asked", 2, "Tue, 05 Mar 2024 10:01:00 GMT", seconds(60),
       std::nullopt},
      {"capped at five minutes", 1, "3600", seconds(300), std::nullopt},
      {"huge number capped", 1, "99999999999999999999999", seconds(300),
       std::nullopt},
      {"unreadable falls back to the schedule", 3, "soon", seconds(4),
       std::pair<std::int64_t, std::int64_t>(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HighestRandom random;
    EXPECT_EQ(RetryWait(c.attempt, c.retry_after, kNow, random), c.wait);
    if (c.drawn) {
      EXPECT_EQ(random.asked,
                (std::vector<std::pair<std::int64_t, std::int64_t>>{*c.drawn}));
    } else {
      // A wait the service asked for must not be shortened by jitter, so nothing may be drawn.
      EXPECT_TRUE(random.asked.empty());
    }
  }
}

Response Answer(int status) {
  Response response;
  response.status_code = status;
  return response;
}

TEST(RetryTest, OnlyMissingAnswersAndOverloadStatusesAreTransient) {
  EXPECT_TRUE(IsTransient(Result<Response>(Fail("Connection reset by peer"))));
  for (const int status : {429, 500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(IsTransient(Answer(status)));
  }
  // 501 and 505 show that a 5xx status alone does not make an answer transient.
  for (const int status : {200, 204, 400, 401, 403, 404, 415, 501, 505}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(IsTransient(Answer(status)));
  }
}

TEST(RetryTest, SystemRandomStaysInItsRange) {
  for (int i = 0; i < 200; ++i) {
    const std::int64_t value = SystemRandom().Between(0, 4);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 4);
  }
}

}  // namespace
}  // namespace ossimar
