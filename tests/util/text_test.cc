#include "util/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ossimar
