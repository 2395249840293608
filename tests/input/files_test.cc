#include "input/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace ossimar {
namespace {

using testing::TempDir;

// What getFileData gave, as one comparable text.
std::string Describe(const Result<std::string>& result) {
  if (result) return "data: " + *result;
  return "error: " + result.error().message();
}

class GetFileDataTest : public ::testing::Test {
 protected:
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
    if (geteuid() != 0) return Describe(getFileData(name));
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      constexpr uid_t kNobody = 65534;
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      const std::string text = Describe(getFileData(name));
      const bool written = write(fds[1], text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
      _exit(written ? 0 : 4);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t count;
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

TEST_F(GetFileDataTest, ReadsWholeFilesAsBytes) {
  std::string large;
  // Spans several read chunks and ends off a chunk boundary.
  for (std::size_t i = 0; i < 16 * 65536 + 7; ++i) {
    large.push_back(static_cast<char>((i * 31 + i / 65536) % 256));
  }
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"binary", std::string("\0PEM\r\n\xff\0", 8)},
      {"empty", ""},
      {"large", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write(c.name, c.content);

    Result<std::string> data = getFileData(path);

    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(data->size(), c.content.size());
    EXPECT_TRUE(*data == c.content);
  }
}

TEST_F(GetFileDataTest, ReportsMissingAndUnreadableNames) {
  dir_.Write("file", "x");
  std::filesystem::create_directory(Path("subdir"));
  const struct {
    const char* name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"empty name", "", "error: the provided file name does not exist: "},
      {"missing file", Path("missing.pem"),
       "error: the provided file name does not exist: " + Path("missing.pem")},
      {"missing directory on the path", Path("nodir/key.pem"),
       "error: the provided file name does not exist: " +
           Path("nodir/key.pem")},
      {"file used as a directory", Path("file/key.pem"),
       "error: the provided file name does not exist: " + Path("file/key.pem")},
      {"a directory", Path("subdir"),
       "error: read " + Path("subdir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(getFileData(c.path)), c.expected);
  }
}

TEST_F(GetFileDataTest, DirectoryReadErrorKeepsTheSystemCause) {
  std::filesystem::create_directory(Path("subdir"));

  Result<std::string> data = getFileData(Path("subdir"));

  ASSERT_FALSE(data.has_value());
  ASSERT_NE(data.error().cause(), nullptr);
  EXPECT_EQ(data.error().cause()->message(), "Is a directory");
}

TEST_F(GetFileDataTest, AccessDeniedIsNotReportedAsMissing) {
  std::filesystem::create_directory(Path("locked"));
  dir_.Write("locked/key.pem", "secret key");
  dir_.Write("unreadable.pem", "secret key");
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
    if (!described) {
      GTEST_SKIP() << "running as root and cannot switch to an unprivileged "
                      "user, so permission checks are bypassed";
    }
    EXPECT_EQ(*described, c.expected);
  }
}

}  // namespace
}  // namespace ossimar
