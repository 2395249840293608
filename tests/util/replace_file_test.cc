#include "util/replace_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ossimar {
namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ReplaceFileTest, PutsTheWholeContentInPlaceAndLeavesNothingBeside) {
  testing::TempDir dir;
  const std::string name = dir.Write("ossimar.prom", "# an earlier run's file\n");
  // Larger than any single write the system is asked for at once.
  std::string content;
  while (content.size() < (3u << 20)) content += "ossimar_status_domain_healthy 1\n";
  ASSERT_TRUE(ReplaceFileContents(name, content).has_value());
  EXPECT_EQ(Read(name), content);
  ASSERT_TRUE(ReplaceFileContents(name, "second\n").has_value());
  EXPECT_EQ(Read(name), "second\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"ossimar.prom"});
}

TEST(ReplaceFileTest, AFolderThatIsNotThereFailsAndChangesNothing) {
  testing::TempDir dir;
  const std::string name = (dir.path() / "missing" / "ossimar.prom").string();
  Status written = ReplaceFileContents(name, "ossimar_status_domain_healthy 1\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("ossimar.prom"), std::string::npos)
      << written.error().message();
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace ossimar
