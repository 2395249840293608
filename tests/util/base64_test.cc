#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ossimar {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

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

}  // namespace
}  // namespace ossimar
