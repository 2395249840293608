#include "input/files.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ossimar
