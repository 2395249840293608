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

struct UUIDCase {
  std::string text;
  bool valid;
};

TEST(IsValidUUIDTest, AcceptsExactlyTheFourForms) {
  const std::string plain = "123e4567-e89b-12d3-a456-426614174000";
  const UUIDCase cases[] = {
      // 36 bytes, hyphens at 9, 14, 19 and 24 counting from 1.
      {plain, true},
      {"123E4567-E89B-12D3-A456-426614174ABC", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e456-7e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a4564-26614174000", false},
      {"123e4567ae89bb12d3ba456b426614174000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400\xc3\xa9", false},  // 37 bytes
      // 38 bytes: the outer two are not examined.
      {"{" + plain + "}", true},
      {"(" + plain + "]", true},
      {"x" + plain + "x", true},
      {"{123e4567-e89b-12d3-a456-42661417400z}", false},
      {"{123e4567e-89b-12d3-a456-426614174000}", false},
      // 45 bytes: "urn:uuid:" in any letter case.
      {"urn:uuid:" + plain, true},
      {"URN:UUID:" + plain, true},
      {"Urn:Uuid:" + plain, true},
      {"urn:uuid;" + plain, false},
      {"urn-uuid:" + plain, false},
      {"urn:uuid:123e4567-e89b-12d3-a456-42661417400x", false},
      // 32 hexadecimal digits.
      {"123e4567e89b12d3a456426614174000", true},
      {"ABCDEF0123456789abcdef0123456789", true},
      {"123e4567e89b12d3a45642661417400g", false},
      {"123e4567-89b12d3a456426614174000", false},
      // Other lengths.
      {"", false},
      {"123e4567e89b12d3a45642661417400", false},
      {"123e4567e89b12d3a4564266141740000", false},
      {plain + "0", false},
      {"{" + plain, false},
      {"{" + plain + "}}", false},
      {"urn:uuid:{" + plain + "}", false},
  };
  for (const UUIDCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUUID(c.text), c.valid);
  }
}

TEST(Base64EncodeTest, KnownValues) {
  const TextCase cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Base64Encode(c.input), c.expected);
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
