#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(LowerASCIITest, FoldsOnlyASCIICapitals) {
  const TextCase cases[] = {
      {"", ""},
      {"WWW.Example.COM", "www.example.com"},
      {"@AZ[`az{", "@az[`az{"},           // the neighbours of A-Z stay
      {"\xc3\x9c\xc3\x84", "\xc3\x9c\xc3\x84"},  // Ü, Ä: not ASCII, kept
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(LowerASCII(c.input), c.expected);
  }
}

TEST(EqualsIgnoringASCIICaseTest, ComparesAllButASCIILetterCase) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"urn:uuid:", "URN:UUID:", true},
      {"Example.com", "example.COM", true},
      {"example.com", "example.co", false},
      {"@", "`", false},                    // 0x40 and 0x60: not letters
      {"[", "{", false},                    // 0x5b and 0x7b
      {"\xc3\x9c", "\xc3\xbc", false},  // Ü and ü fold only beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(EqualsIgnoringASCIICase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoringASCIICase(c.b, c.a), c.equal);
  }
}

TEST(JoinedTest, PutsTheSeparatorBetweenParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"192.0.2.1", "192.0.2.2", "2001:db8::1"},
       "192.0.2.1, 192.0.2.2, 2001:db8::1"},
      {{"", "a", "b"}, "a, b"},
      {{"a", "", "b"}, "a, , b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Joined(c.parts, ", "), c.expected);
  }
}

TEST(TrimmedTest, DropsSpacesAndTabsAtEitherEnd) {
  const TextCase cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t letsencrypt.org ; ", "letsencrypt.org ;"},
      {"a b", "a b"},
      {"\nx\n", "\nx\n"},  // only spaces and tabs
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Trimmed(c.input), c.expected);
  }
}

}  // namespace
}  // namespace ossimar
