#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <string>

#include "util/text.h"

// Switches the time zone with POSIX zone strings, which need no time zone
// database but which the Windows C runtime does not read.
namespace ossimar {
namespace {

std::string FormatLocal(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST(LogTimestampTest, FollowsTheLocalTimeZone) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  // Far from UTC in both directions, so the hour differs from UTC's.
  // POSIX zone strings need no time zone database.
  for (const char* zone : {"EAST-14", "WEST+11"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    const std::time_t before = std::time(nullptr);
    const std::string stamp = LogTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(stamp == FormatLocal(before) || stamp == FormatLocal(after))
        << stamp;
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace ossimar
