#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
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
  Result<SpillFile> file = SpillFile::Create(folder);
  umask(umask_before);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->Append("a revocation list"));
  EXPECT_EQ(OpenFilesIn(folder),
            (std::vector<std::pair<mode_t, nlink_t>>{{0600, 0}}));
}

// The file-size limit lowered, and its signal ignored, for as long as it
// lives: a write past the limit fails as on a full disk.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = before_;
    lowered.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, previous_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  sighandler_t previous_ = SIG_DFL;
  bool ok_ = false;
};

// A run of bytes the file cannot take (here past the file-size limit, as
// on a full disk) is an error that names the folder; the runs appended
// before read back as they were, and the file takes more after, at the
// place the failed one would have had.
TEST(SpillFilePosixTest, AnAppendThatFailsLeavesTheEarlierOnesReadable) {
  const testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(SpillFile::MapGranularity(), page);
  Result<SpillFile> file = SpillFile::Create(folder);
  ASSERT_TRUE(file) << file.error().message();
  const std::vector<std::string> before = {"-----BEGIN X509 CRL-----\n",
                                           std::string(3 * page + 1, '\x30'),
                                           std::string(page, '\x82')};
  std::vector<SpillRange> ranges;
  for (const std::string& bytes : before) {
    Result<SpillRange> range = file->Append(bytes);
    ASSERT_TRUE(range) << range.error().message();
    ranges.push_back(*range);
  }
  const std::vector<std::uint64_t> offsets = {0, page, 5 * page};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].offset, offsets[i]) << i;
  }
  const std::uint64_t end = 6 * page;
  // A run that would end well past the limit, begun within it: part of it
  // is written before the write is refused.
  std::string refused(4 * page, '\x05');
  {
    const ScopedFileSizeLimit limit(end + 2 * page);
    ASSERT_TRUE(limit.ok());
    Result<SpillRange> failed = file->Append(refused);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "write a temporary file in " + folder + ": " + strerror(EFBIG));
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    Result<std::shared_ptr<const SpillMapping>> mapped = file->Map(ranges[i]);
    ASSERT_TRUE(mapped) << mapped.error().message();
    EXPECT_TRUE((*mapped)->bytes() == before[i]);
  }
  Result<SpillRange> after = file->Append("\x30\x03\x02\x01\x07");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->offset, end);
  Result<std::shared_ptr<const SpillMapping>> mapped = file->Map(*after);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ((*mapped)->bytes(), "\x30\x03\x02\x01\x07");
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
