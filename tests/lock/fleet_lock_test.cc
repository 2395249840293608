#include "lock/fleet_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/scoped_env.h"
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

namespace fs = std::filesystem;

constexpr char kFleet[] =
    "user = \"admin@partner.example\"\n"
    "[[tenant]]\n"
    "id = \"11111111-2222-3333-4444-555555555555\"\n"
    "cname = \"portal.example.com\"\n"
    "cert = \"live/portal.example.com/fullchain.pem\"\n"
    "key = \"live/portal.example.com/privkey.pem\"\n";
constexpr char kRenewed[] =
    "user = \"admin@partner.example\"\n"
    "[[tenant]]\n"
    "id = \"11111111-2222-3333-4444-555555555555\"\n"
    "cname = \"portal.example.com\"\n"
    "cert = \"live/portal.example.com/fullchain.pem\"\n"
    "key = \"live/portal.example.com/privkey.pem\"\n"
    "[[tenant]]\n"
    "id = \"66666666-2222-3333-4444-555555555555\"\n"
    "cname = \"shop.example.com\"\n"
    "cert = \"live/shop.example.com/fullchain.pem\"\n"
    "key = \"live/shop.example.com/privkey.pem\"\n";

// A folder of fleet files as a partner keeps them, and a lock folder of
// its own, so that runs of other tests never meet these locks.
class FleetLockPlaceTest : public ::testing::Test {
 protected:
  FleetLockPlaceTest() {
    fleets_.Write("fleet.toml", kFleet);
    fleets_.Write("other.toml", kFleet);
  }

  std::string At(const std::string& name) const {
    return (fleets_.path() / name).string();
  }
  // As editors and configuration management save a file: a new one
  // renamed over the old.
  void ReplaceByRename(const std::string& name) const {
    fleets_.Write(name + ".new", kRenewed);
    fs::rename(At(name + ".new"), At(name));
  }
  void RewriteInPlace(const std::string& name) const {
    std::ofstream(At(name), std::ios::binary | std::ios::trunc) << kRenewed;
  }
  // As deployments switch a release: a new link renamed over the old.
  void PointLink(const std::string& link, const std::string& target) const {
    fs::create_symlink(At(target), At(link + ".new"));
    fs::rename(At(link + ".new"), At(link));
  }

  testing::TempDir fleets_;
  testing::TempDir locks_;
  testing::ScopedEnv lock_folder_{"OSSIMAR_LOCK_DIR", locks_.path().string()};
};

// Two runs, as two holders in one process: each opens its lock afresh.
TEST_F(FleetLockPlaceTest, RunsOnOneFleetShareTheLockWhateverHappensToTheFile) {
  struct Case {
    const char* what;
    bool links;
    std::string first;
    std::function<void()> between;
    std::string second;
    bool shared;
  };
  const std::function<void()> nothing = [] {};
  const std::vector<Case> cases = {
      {"the same path twice", false, "fleet.toml", nothing, "fleet.toml", true},
      {"the file replaced by rename", false, "fleet.toml",
       [this] { ReplaceByRename("fleet.toml"); }, "fleet.toml", true},
      {"the file replaced by rename twice", false, "fleet.toml",
       [this] {
         ReplaceByRename("fleet.toml");
         ReplaceByRename("fleet.toml");
       },
       "fleet.toml", true},
      {"the file rewritten in place", false, "fleet.toml",
       [this] { RewriteInPlace("fleet.toml"); }, "fleet.toml", true},
      {"a link to the fleet, then the fleet", true, "link.toml", nothing,
       "fleet.toml", true},
      {"the fleet, then a link to it", true, "fleet.toml", nothing, "link.toml",
       true},
      {"the fleet replaced by rename, then a link to it", true, "fleet.toml",
       [this] { ReplaceByRename("fleet.toml"); }, "link.toml", true},
      {"the link pointed at a new release", true, "link.toml",
       [this] {
         fleets_.Write("fleet-2.toml", kRenewed);
         PointLink("link.toml", "fleet-2.toml");
       },
       "link.toml", true},
      {"two different fleets", false, "fleet.toml", nothing, "other.toml",
       false},
      {"a link to another fleet", true, "other.toml", nothing, "link.toml",
       false},
  };
#ifdef _WIN32
  const bool links = false;  // links need a privilege there
#else
  const bool links = true;
#endif
  for (const Case& c : cases) {
    if (c.links && !links) continue;
    SCOPED_TRACE(c.what);
    fleets_.Write("fleet.toml", kFleet);
    if (c.links) PointLink("link.toml", "fleet.toml");
    Result<std::unique_ptr<FleetLock>> first = FleetLock::TryTake(At(c.first));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_NE(*first, nullptr);
    c.between();
    Result<std::unique_ptr<FleetLock>> second =
        FleetLock::TryTake(At(c.second));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second == nullptr, c.shared);
    if (!c.shared) continue;
    // The first run's end lets the next one in at once.
    first->reset();
    Result<std::unique_ptr<FleetLock>> next = FleetLock::TryTake(At(c.second));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(*next, nullptr);
  }
}

}  // namespace
}  // namespace ossimar
