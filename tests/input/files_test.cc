#include "input/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_system.h"
#include "support/temp_dir.h"
#include "util/file_system.h"

namespace ossimar {
namespace {

using testing::FakeFileSystem;
using testing::TempDir;
using Step = FakeFileSystem::Step;

// What getFileData gave, as one comparable text.
std::string Describe(const Result<std::string>& result) {
  if (result) return "data: " + *result;
  return "error: " + result.error().message();
}

class GetFileDataTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& relative) const {
    return (dir_.path() / relative).string();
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

// Read into a place of the size the file was said to have: exact, or
// told that it holds more or fewer bytes (it changed since).
TEST_F(GetFileDataTest, ReadsIntoAPlaceOfTheSizeGiven) {
  std::string large;
  for (std::size_t i = 0; i < 3 * 65536 + 5; ++i) {
    large.push_back(static_cast<char>((i * 7 + 3) % 256));
  }
  const std::string path = dir_.Write("icon.png", large);
  for (const std::size_t size : {large.size(), large.size() - 1,
                                 large.size() + 1, std::size_t{0}}) {
    SCOPED_TRACE(size);
    std::string place(size, '\0');
    Result<bool> exact = RealFileSystem().ReadFileInto(path, place.data(), size);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, size == large.size());
    if (*exact) {
      EXPECT_TRUE(place == large);
    }
  }
  char none = 0;
  Result<bool> missing =
      RealFileSystem().ReadFileInto(Path("missing.png"), &none, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open " + Path("missing.png"), 0), 0u)
      << missing.error().message();
}

TEST_F(GetFileDataTest, ReportsMissingNames) {
  dir_.Write("file", "x");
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
       "error: the provided file name does not exist: " +
           Path("file/key.pem")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(getFileData(c.path)), c.expected);
  }
}

// Failures of the file system, whoever runs the test (root passes every
// permission check on a real one).
TEST(GetFileDataFaultTest, SystemFailuresKeepTheirWordsAndCause) {
  const struct {
    const char* name;
    std::optional<std::pair<Step, std::string>> fault;
    bool directory;
    std::string expected;
    // The system's words, reachable as the innermost cause.
    std::string reason;
    bool read;
  } cases[] = {
      {"directory on the path not searchable",
       std::pair{Step::kStat, "Permission denied"}, false,
       "error: get file data: stat key.pem: Permission denied",
       "Permission denied", false},
      {"file not readable", std::pair{Step::kOpen, "Permission denied"}, false,
       "error: open key.pem: Permission denied", "Permission denied", true},
      {"a directory", std::nullopt, true, "error: read key.pem: Is a directory",
       "Is a directory", true},
      {"read error", std::pair{Step::kRead, "Input/output error"}, false,
       "error: read key.pem: Input/output error", "Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem files;
    if (c.directory) {
      files.AddDirectory("key.pem");
    } else {
      files.AddFile("key.pem", "-----KEY-----\n");
    }
    if (c.fault) files.FailAt("key.pem", c.fault->first, c.fault->second);

    const Result<std::string> data = getFileData(files, "key.pem");

    EXPECT_EQ(Describe(data), c.expected);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(SystemReason(data.error()), c.reason);
    EXPECT_EQ(files.files_read,
              c.read ? std::vector<std::string>{"key.pem"}
                     : std::vector<std::string>{});
  }
}

TEST(GetFileDataFaultTest, MissingNamesAreNotRead) {
  FakeFileSystem files;
  files.AddFile("cert.pem", "-----CERT-----\n");

  EXPECT_EQ(Describe(getFileData(files, "key.pem")),
            "error: the provided file name does not exist: key.pem");
  EXPECT_EQ(Describe(getFileData(files, "cert.pem")),
            "data: -----CERT-----\n");
  EXPECT_EQ(files.files_read, std::vector<std::string>{"cert.pem"});
}

}  // namespace
}  // namespace ossimar
