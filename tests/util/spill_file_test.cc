#include "util/spill_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ossimar {
namespace {

std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// What is set aside reads back the same, in place, also once the file
// object is gone while a mapping of it lives; when both are gone, nothing
// of it is left in the folder.
TEST(SpillFileTest, BytesSetAsideReadBackTheSameAndLeaveNothing) {
  const testing::TempDir dir;
  std::string octets;
  for (int c = 0; c < 256; ++c) octets += static_cast<char>(c);
  // Larger than any single write the system is asked for at once, and not
  // a whole number of pages.
  std::string list;
  while (list.size() < (3u << 20)) list += octets + "\x30\x82\x01";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"a line", "-----BEGIN X509 CRL-----\n"},
      {"every octet", octets},
      {"megabytes", list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SpillFile> file;
    {
      Result<SpillFile> written =
          SpillFile::Write(dir.path().string(), c.bytes);
      ASSERT_TRUE(written) << written.error().message();
      file.emplace(std::move(*written));
    }
    EXPECT_EQ(file->size(), c.bytes.size());
    Result<std::shared_ptr<const SpillMapping>> first = file->Map();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE((*first)->bytes() == c.bytes);
    Result<std::shared_ptr<const SpillMapping>> second = file->Map();
    ASSERT_TRUE(second) << second.error().message();
    file.reset();
    first->reset();
    EXPECT_TRUE((*second)->bytes() == c.bytes);
    second->reset();
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
  }
}

// A folder that cannot take the file is an error that names it, and
// leaves nothing behind.
TEST(SpillFileTest, AFolderThatCannotTakeTheFileIsNamed) {
  const testing::TempDir dir;
  const std::string plain = dir.Write("plain", "not a folder\n");
  for (const std::string& folder : {(dir.path() / "missing").string(), plain}) {
    SCOPED_TRACE(folder);
    Result<SpillFile> written = SpillFile::Write(folder, "bytes");
    ASSERT_FALSE(written);
    const std::string prefix = "create a temporary file in " + folder + ": ";
    EXPECT_EQ(written.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(written.error().message().size(), prefix.size());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"plain"});
  }
}

}  // namespace
}  // namespace ossimar
