#include "util/text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace ossimar {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(QueryEscapeTest, EscapesAsAQueryComponent) {
  const TextCase cases[] = {
      {"", ""},
      {"abcxyzABCXYZ0189-_.~", "abcxyzABCXYZ0189-_.~"},
      {" ", "+"},
      {"+", "%2B"},
      {"user name+tag", "user+name%2Btag"},
      {"admin@example.com", "admin%40example.com"},
      {"!#$%&'()*,/:;=?@[]",
       "%21%23%24%25%26%27%28%29%2A%2C%2F%3A%3B%3D%3F%40%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x00\n\x7f", 3), "%00%0A%7F"},
      {"\xc3\xbc", "%C3%BC"},                // ü
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},  // emoji: each byte
      {"\xff\xfe", "%FF%FE"},                // not UTF-8: bytes as they are
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(QueryEscape(c.input), c.expected);
  }
}

std::string FormatLocal(std::time_t when) {
  // Single-threaded, so the shared buffer of std::localtime is safe.
  const std::tm local = *std::localtime(&when);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST(LogTimestampTest, IsTheLocalDateAndTime) {
  const std::time_t before = std::time(nullptr);
  const std::string stamp = LogTimestamp();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(
      std::regex_match(stamp, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
      << stamp;
  // The clock may tick between the readings.
  EXPECT_TRUE(stamp == FormatLocal(before) || stamp == FormatLocal(after))
      << stamp;
}

}  // namespace
}  // namespace ossimar
