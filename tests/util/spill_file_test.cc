#include "util/spill_file.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// What is set aside reads back the same, in place, each run of bytes
// from one file where the system can start a mapping, also once the file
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
      {"a line after megabytes", "-----END X509 CRL-----\n"},
      {"a granule and one", std::string(SpillFile::MapGranularity() + 1, 'g')},
      {"the last", "\x30\x03\x02\x01\x05"},
  };
  std::optional<SpillFile> file;
  {
    Result<SpillFile> created = SpillFile::Create(dir.path().string());
    ASSERT_TRUE(created) << created.error().message();
    file.emplace(std::move(*created));
  }
  std::vector<SpillRange> ranges;
  std::uint64_t end = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SpillRange> range = file->Append(c.bytes);
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_EQ(range->size, c.bytes.size());
    EXPECT_EQ(range->offset % SpillFile::MapGranularity(), 0u);
    EXPECT_GE(range->offset, end);
    if (range->size > 0) end = range->offset + range->size;
    ranges.push_back(*range);
  }
  std::vector<std::shared_ptr<const SpillMapping>> kept;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Result<std::shared_ptr<const SpillMapping>> first = file->Map(ranges[i]);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE((*first)->bytes() == cases[i].bytes);
    Result<std::shared_ptr<const SpillMapping>> second = file->Map(ranges[i]);
    ASSERT_TRUE(second) << second.error().message();
    kept.push_back(std::move(*second));
  }
  file.reset();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(kept[i]->bytes() == cases[i].bytes);
  }
  kept.clear();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

// A folder that cannot take the file is an error that names it, and
// leaves nothing behind.
TEST(SpillFileTest, AFolderThatCannotTakeTheFileIsNamed) {
  const testing::TempDir dir;
  const std::string plain = dir.Write("plain", "not a folder\n");
  for (const std::string& folder : {(dir.path() / "missing").string(), plain}) {
    SCOPED_TRACE(folder);
    Result<SpillFile> written = SpillFile::Create(folder);
    ASSERT_FALSE(written);
    const std::string prefix = "create a temporary file in " + folder + ": ";
    EXPECT_EQ(written.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(written.error().message().size(), prefix.size());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"plain"});
  }
}

}  // namespace
}  // namespace ossimar
