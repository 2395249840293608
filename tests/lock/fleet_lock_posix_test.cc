#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lock/fleet_lock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "x509/certificate_facts.h"

namespace ossimar {
namespace {

namespace fs = std::filesystem;

constexpr char kFleet[] =
    "user = \"admin@partner.example\"\n"
    "[[tenant]]\n"
    "id = \"11111111-2222-3333-4444-555555555555\"\n"
    "cname = \"portal.example.com\"\n"
    "cert = \"live/portal.example.com/fullchain.pem\"\n"
    "key = \"live/portal.example.com/privkey.pem\"\n";

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                              &free);
  return real ? std::string(real.get()) : std::string();
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string LockName(const std::string& key) {
  return "ossimar-" + SHA256Hex(key) + ".lock";
}

class FleetLockFilesTest : public ::testing::Test {
 protected:
  FleetLockFilesTest() {
    fleet_ = fleets_.Write("fleet.toml", kFleet);
    link_ = (fleets_.path() / "link.toml").string();
    fs::create_symlink(fleet_, link_);
  }

  testing::TempDir fleets_;
  testing::TempDir locks_;
  testing::ScopedEnv lock_folder_{"OSSIMAR_LOCK_DIR", locks_.path().string()};
  std::string fleet_;
  std::string link_;
};

// The lock files are where the manual says, named for the path as given
// and for the file it resolves to, empty, and open to every user whatever
// the umask of the run that made them; the fleet's folder gains nothing.
TEST_F(FleetLockFilesTest, LockFilesLieInTheLockFolderOpenToEveryUser) {
  struct Case {
    const char* what;
    std::string path;
    std::set<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a fleet file", fleet_, {LockName(RealPath(fleet_))}},
      {"a link to it", link_, {LockName(link_), LockName(RealPath(fleet_))}},
  };
  const std::set<std::string> fleet_folder = Names(fleets_.path());
  const mode_t umask_before = umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(locks_.path());
    fs::create_directory(locks_.path());
    Result<std::unique_ptr<FleetLock>> lock = FleetLock::TryTake(c.path);
    ASSERT_TRUE(lock) << lock.error().message();
    ASSERT_NE(*lock, nullptr);
    EXPECT_EQ(Names(locks_.path()), c.names);
    for (const std::string& name : Names(locks_.path())) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(
          std::regex_match(name, std::regex("ossimar-[0-9a-f]{64}\\.lock")));
      struct stat facts {};
      ASSERT_EQ(lstat((locks_.path() / name).c_str(), &facts), 0);
      EXPECT_TRUE(S_ISREG(facts.st_mode));
      EXPECT_EQ(facts.st_mode & 07777, 0644u);
      EXPECT_EQ(facts.st_size, 0);
    }
    EXPECT_EQ(Names(fleets_.path()), fleet_folder);
  }
  umask(umask_before);
}

// The lock folder may be one every user can write to: what another user
// left at a lock file's name is never followed, read or written, and the
// run is told why it cannot lock.
TEST_F(FleetLockFilesTest, WhatLiesAtALockFilesNameIsRefusedUnlessAFile) {
  const std::string victim = fleets_.Write("password", "not to be touched\n");
  const std::string lock_file =
      (locks_.path() / LockName(RealPath(fleet_))).string();
  const std::string elsewhere = (fleets_.path() / "made.toml").string();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&] { fs::create_symlink(victim, lock_file); },
       "it is a symbolic link"},
      {"a link to no file", [&] { fs::create_symlink(elsewhere, lock_file); },
       "it is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock_file.c_str(), 0666), 0); },
       "it is not a regular file"},
      {"a folder", [&] { fs::create_directory(lock_file); },
       "it is not a regular file"},
      {"nothing, in no folder", [&] { fs::remove_all(locks_.path()); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(locks_.path());
    fs::create_directory(locks_.path());
    c.plant();
    Result<std::unique_ptr<FleetLock>> lock = FleetLock::TryTake(fleet_);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "cannot lock the fleet file " + fleet_ +
                                          ": cannot open the lock file " +
                                          lock_file + ": " + c.cause);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(fs::file_size(victim), 18u);
  }
}

// What a run as user `uid` (umask 077) finds when it tries the lock on
// `fleet`: 0 when another holds it, 1 when it took it (and let it go),
// 2 when it could not lock.
int TryAs(uid_t uid, const std::string& fleet) {
  const pid_t child = fork();
  if (child == 0) {
    umask(077);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    Result<std::unique_ptr<FleetLock>> lock = FleetLock::TryTake(fleet);
    _exit(!lock ? 2 : *lock == nullptr ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lock folder is shared by every user, root and not: a timer run as
// root and a hook run as a service user keep each other out, whoever made
// the lock files and whatever their umask.
TEST_F(FleetLockFilesTest, RunsAsOtherUsersShareTheLock) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as other users";
  }
  constexpr uid_t kService = 65534;
  constexpr uid_t kOther = 4242;
  // As /run/lock is, and the fleet's folder readable by all.
  fs::permissions(locks_.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(fleets_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec |
                                      fs::perms::others_read |
                                      fs::perms::others_exec);
  struct Case {
    const char* what;
    uid_t maker;  // who made the lock files, 0 for root
    uid_t tries;  // who tries while root holds the lock
  };
  const std::vector<Case> cases = {
      {"root made them, another user tries", 0, kService},
      {"a user made them, another user tries", kService, kOther},
      {"a user made them, the same user tries", kService, kService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::directory_entry& entry :
         fs::directory_iterator(locks_.path())) {
      fs::remove(entry.path());
    }
    if (c.maker != 0) {
      ASSERT_EQ(TryAs(c.maker, link_), 1);
    }
    Result<std::unique_ptr<FleetLock>> held = FleetLock::TryTake(link_);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_NE(*held, nullptr);
    EXPECT_EQ(TryAs(c.tries, link_), 0);
    EXPECT_EQ(TryAs(c.tries, fleet_), 0);
    held->reset();
    EXPECT_EQ(TryAs(c.tries, link_), 1);
  }
}

}  // namespace
}  // namespace ossimar
