#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/spill_file.h"

namespace ossimar {
namespace {

// What /proc says of this process's open files whose path lies in
// `folder`: each one's mode and its count of names.
std::vector<std::pair<mode_t, nlink_t>> OpenFilesIn(const std::string& folder) {
  std::vector<std::pair<mode_t, nlink_t>> found;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (const dirent* entry = readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0) continue;
    if (std::string(target, length).rfind(folder + "/", 0) != 0) continue;
    struct stat info {};
    if (stat(link.c_str(), &info) == 0) {
      found.emplace_back(info.st_mode & 07777, info.st_nlink);
    }
  }
  closedir(fds);
  return found;
}

// The file is private to its owner and has no name, whatever the umask.
TEST(SpillFilePosixTest, TheFileIsPrivateAndHasNoName) {
  const testing::TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const mode_t umask_before = umask(0);
  Result<SpillFile> file = SpillFile::Write(folder, "a revocation list");
  umask(umask_before);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(OpenFilesIn(folder),
            (std::vector<std::pair<mode_t, nlink_t>>{{0600, 0}}));
}

TEST(SpillFilePosixTest, TheTemporaryFolderIsTmpdirOrElseTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"/var/tmp/runs", "/var/tmp/runs"}, {"", "/tmp"}, {std::nullopt, "/tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    const testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(TemporaryFolder(), c.folder);
  }
}

}  // namespace
}  // namespace ossimar
