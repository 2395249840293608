#include "audit/audit_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace ossimar {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AuditLogTest, AppendsLinesAfterWhatTheFileHeld) {
  testing::TempDir dir;
  const std::string path = dir.Write("audit.jsonl", "{\"earlier\":1}\n");
  {
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_TRUE((*log)->Append("{\"n\":1}"));
    ASSERT_TRUE((*log)->Append("{\"n\":2}"));
  }
  EXPECT_EQ(Contents(path), "{\"earlier\":1}\n{\"n\":1}\n{\"n\":2}\n");
}

TEST(AuditLogTest, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  testing::TempDir dir;
  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directories(folder);
  const std::string path = dir.Write("file", "");
  // A folder is no file to append to; nor is a name below a file.
  for (const std::string& bad : {folder, path + "/audit.jsonl"}) {
    SCOPED_TRACE(bad);
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(bad);
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().message().starts_with(
        "cannot open the audit log " + bad + ": "))
        << log.error().message();
  }
}

// Two writers on one file, as two runs: every line stays whole.
TEST(AuditLogTest, TwoWritersNeverInterleaveInsideALine) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "audit.jsonl").string();
  const auto writer = [&](char mark) {
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log);
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE((*log)->Append("{\"writer\":\"" + std::string(300, mark) +
                                 "\",\"n\":" + std::to_string(i) + "}"));
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  std::istringstream lines(Contents(path));
  std::string line;
  int count[2] = {0, 0};
  while (std::getline(lines, line)) {
    const char mark = line.size() > 12 ? line[11] : '?';
    ASSERT_TRUE(mark == 'a' || mark == 'b') << line;
    const std::string expected = "{\"writer\":\"" + std::string(300, mark) +
                                 "\",\"n\":" +
                                 std::to_string(count[mark - 'a']++) + "}";
    ASSERT_EQ(line, expected);
  }
  EXPECT_EQ(count[0], 500);
  EXPECT_EQ(count[1], 500);
}

}  // namespace
}  // namespace ossimar
