#include "sync/rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ossimar {
namespace {

using std::chrono::seconds;

TEST(ParseSendRateTest, ReadsACountPerUnitAndRefusesTheRest) {
  struct Case {
    std::string text;
    int count;
    seconds unit;
  };
  for (const Case& c : std::vector<Case>{{"4/s", 4, seconds(1)},
                                         {"15/m", 15, seconds(60)},
                                         {"100/h", 100, seconds(3600)}}) {
    SCOPED_TRACE(c.text);
    Result<SendRate> rate = ParseSendRate(c.text);
    ASSERT_TRUE(rate) << rate.error().message();
    EXPECT_EQ(rate->count, c.count);
    EXPECT_EQ(rate->unit, c.unit);
  }
  for (const char* bad : {"", "4", "/s", "0/s", "-1/m", "4/d", "4/ss", "4 /s",
                          "x/m", "99999999999/h"}) {
    SCOPED_TRACE(bad);
    Result<SendRate> rate = ParseSendRate(bad);
    ASSERT_FALSE(rate);
    EXPECT_EQ(rate.error().message(),
              "want N/s, N/m or N/h with N a whole number from 1");
  }
}

// However requests bunch, no stretch of one unit holds more than the
// count: a token comes back one unit after it was spent, not earlier.
TEST(SendWindowTest, ATokenComesBackOneUnitAfterItWasSpent) {
  const auto t0 = std::chrono::system_clock::from_time_t(1700000000);
  SendWindow window(SendRate{3, seconds(60)});
  EXPECT_EQ(window.Free(t0), 3);
  window.Spend(t0);
  window.Spend(t0 + seconds(10));
  window.Spend(t0 + seconds(50));
  EXPECT_EQ(window.Free(t0 + seconds(59)), 0);
  EXPECT_EQ(window.NextFree(t0 + seconds(59)), t0 + seconds(60));
  EXPECT_EQ(window.Free(t0 + seconds(60)), 1);
  EXPECT_EQ(window.NextFree(t0 + seconds(60)), std::nullopt);
  window.Spend(t0 + seconds(60));
  // Three left within the last minute (at 10, 50 and 60 s).
  EXPECT_EQ(window.Free(t0 + seconds(69)), 0);
  EXPECT_EQ(window.NextFree(t0 + seconds(69)), t0 + seconds(70));
  EXPECT_EQ(window.Free(t0 + seconds(120)), 3);
}

}  // namespace
}  // namespace ossimar
