#include "audit/audit_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/text.h"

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

// A reader never finds two records on one line: a half line at the end,
// left by a write that failed or a writer that was killed, stays on a line
// of its own.
TEST(AuditLogTest, EachRecordStartsALineOfItsOwn) {
  struct Case {
    std::string name;
    std::string before;
    // What another writer appends between this log's two records.
    std::string between;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"an empty log", "", "", "{\"n\":1}\n{\"n\":2}\n"},
      {"a log of whole lines", "{\"earlier\":1}\n", "",
       "{\"earlier\":1}\n{\"n\":1}\n{\"n\":2}\n"},
      {"a log that ends in a half line", "{\"earlier\":1}\n{\"torn\":",
       "", "{\"earlier\":1}\n{\"torn\":\n{\"n\":1}\n{\"n\":2}\n"},
      {"a half line appended meanwhile", "", "{\"torn\":\"by a killed run",
       "{\"n\":1}\n{\"torn\":\"by a killed run\n{\"n\":2}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Write("audit.jsonl", c.before);
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_TRUE((*log)->Append("{\"n\":1}"));
    {
      std::ofstream other(path, std::ios::binary | std::ios::app);
      other << c.between;
    }
    ASSERT_TRUE((*log)->Append("{\"n\":2}"));
    EXPECT_EQ(Contents(path), c.after);
  }
}

// Records appended to the fleet file would spoil it for the next run,
// however the log's name reaches it.
TEST(AuditLogTest, TheFleetFileIsRefusedHoweverItIsNamed) {
  testing::TempDir dir;
  const std::string fleet_text =
      "user = \"admin@partner.test\"\n[[tenant]]\nid = "
      "\"11111111-2222-3333-4444-555555555555\"\ncname = \"a.test\"\n";
  const std::string fleet = dir.Write("fleet.toml", fleet_text);
  const std::string hard = (dir.path() / "fleet-copy.toml").string();
  std::filesystem::create_hard_link(fleet, hard);
  const std::string other = dir.Write("other.toml", fleet_text);
  struct Case {
    std::string log;
    bool refused;
  };
  const std::vector<Case> cases = {
      {fleet, true},
      {(dir.path() / "." / "fleet.toml").string(), true},
      {hard, true},
      // The same text in another file is another file.
      {other, false},
      {(dir.path() / "audit.jsonl").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Result<std::unique_ptr<AuditLog>> log = AuditLog::Open(c.log, fleet);
    if (c.refused) {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().message(), "cannot use " + Quote(c.log) +
                                           " as the audit log: it is the "
                                           "fleet file " +
                                           Quote(fleet));
    } else {
      ASSERT_TRUE(log) << log.error().message();
      EXPECT_TRUE((*log)->Append("{\"n\":1}"));
    }
    EXPECT_EQ(Contents(fleet), fleet_text);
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
