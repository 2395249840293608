/*
 * Checks how getFileData reports directories and denied access on POSIX systems, using real files
 * and real permission bits. Root passes such checks, so under root the call runs in a forked child
 * that gives up its rights and sends the described result back through a pipe. The fixture keeps
 * the temporary folder reachable for that child and restores the locked folder's mode afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "input/files.h"
#include "support/temp_dir.h"

namespace ossimar {
namespace {

using testing::TempDir;

// What getFileData gave, as one comparable text.
std::string Describe(const Result<std::string>& result) {
  if (result) return "data: " + *result;
  return "error: " + result.error().message();
}

class GetFileDataPosixTest : public ::testing::Test {
 protected:
  // Sets the mode to exactly 0711: others may pass through the folder but not list it.
  void SetUp() override {
    // Other users must be able to reach the files for the access checks.
    std::filesystem::permissions(dir_.path(),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec);
  }

  // Lets the temporary directory be removed after the access checks.
  void TearDown() override { chmod(Path("locked").c_str(), 0700); }

  std::string Path(const std::string& relative) const {
    return (dir_.path() / relative).string();
  }

  // Runs getFileData as an unprivileged user, since root passes every
  // permission check. std::nullopt when that user cannot be taken.
  std::optional<std::string> DescribeAsOtherUser(const std::string& name) {
    // Without root the checks already apply to this process, so no child is needed.
    if (geteuid() != 0) return Describe(getFileData(name));
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      constexpr uid_t kNobody = 65534;
      // The group has to go first: after setuid the process no longer has the right to change it.
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      const std::string text = Describe(getFileData(name));
      const bool written = write(fds[1], text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
      // _exit skips the exit handlers and buffered output inherited from the test runner, which
      // the child must not run or print a second time.
      _exit(written ? 0 : 4);
    }
    // While the parent holds this end open, the read loop below would never see the end of the
    // data.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t count;
    // Drains the pipe before waiting, as a child blocked on a full pipe would never exit.
    while ((count = read(fds[0], buffer, sizeof(buffer))) > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
  }

  TempDir dir_;
};

// Opening a directory for reading succeeds here, so the error comes from the read.
TEST_F(GetFileDataPosixTest, DirectoryFailsWithTheSystemReadError) {
  std::filesystem::create_directory(Path("subdir"));

  Result<std::string> data = getFileData(Path("subdir"));

  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().message(),
            "read " + Path("subdir") + ": Is a directory");
  ASSERT_NE(data.error().cause(), nullptr);
  EXPECT_EQ(data.error().cause()->message(), "Is a directory");
}

TEST_F(GetFileDataPosixTest, AccessDeniedIsNotReportedAsMissing) {
  std::filesystem::create_directory(Path("locked"));
  dir_.Write("locked/key.pem", "secret key");
  dir_.Write("unreadable.pem", "secret key");
  // Locked only after the files are written, since mode 0 would keep a normal owner out too.
  ASSERT_EQ(chmod(Path("locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(Path("unreadable.pem").c_str(), 0), 0);
  const struct {
    const char* name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"directory on the path not searchable", Path("locked/key.pem"),
       "error: get file data: stat " + Path("locked/key.pem") +
           ": Permission denied"},
      {"file not readable", Path("unreadable.pem"),
       "error: open " + Path("unreadable.pem") + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> described = DescribeAsOtherUser(c.path);
    // Skipping leaves the test at once, so the remaining cases do not run either.
    if (!described) {
      GTEST_SKIP() << "running as root and cannot switch to an unprivileged "
                      "user, so permission checks are bypassed";
    }
    EXPECT_EQ(*described, c.expected);
  }
}

}  // namespace
}  // namespace ossimar
