#include "lock/fleet_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/temp_dir.h"

namespace ossimar {
namespace {

using std::chrono::seconds;

// Two runs on one fleet file, as two holders in one process: each opens
// the file afresh, so the lock tells them apart as it tells two runs.
TEST(FleetLockTest, ASecondRunWaitsForTheFirstThenGivesUp) {
  testing::TempDir dir;
  const std::string fleet = dir.Write("fleet.toml", "user = \"me\"\n");
  testing::FakeClock clock;
  int told = 0;
  bool waited = true;
  Result<std::unique_ptr<FleetLock>> first =
      FleetLock::Take(fleet, clock, seconds(5), [&] { ++told; }, &waited);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(waited);
  EXPECT_EQ(told, 0);

  Result<std::unique_ptr<FleetLock>> second =
      FleetLock::Take(fleet, clock, seconds(5), [&] { ++told; }, &waited);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another sync of " + fleet +
                " is still acting after 5 s; nothing was sent");
  EXPECT_TRUE(waited);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(clock.sleeps, std::vector<seconds>(5, seconds(1)));

  Result<std::unique_ptr<FleetLock>> tried = FleetLock::TryTake(fleet);
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(*tried, nullptr);

  // Once the first is done, the next run takes it at once.
  first->reset();
  clock.sleeps.clear();
  Result<std::unique_ptr<FleetLock>> third =
      FleetLock::Take(fleet, clock, seconds(5), [&] { ++told; }, &waited);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(waited);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(told, 1);
}

TEST(FleetLockTest, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "missing.toml").string();
  testing::FakeClock clock;
  Result<std::unique_ptr<FleetLock>> lock =
      FleetLock::Take(missing, clock, seconds(5), {});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message().rfind(
                "cannot lock the fleet file " + missing + ": ", 0),
            0u)
      << lock.error().message();
}

}  // namespace
}  // namespace ossimar
