#include "util/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

// In place from the tail: the same text as from a separate buffer, for
// every length modulo three and a buffer larger than any cache line.
TEST(Base64EncodeTest, FromTheTailOfItsOwnBufferGivesTheSameText) {
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 64, 1000, 65537}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    }
    std::string buffer(Base64Size(size), '?');
    std::copy(bytes.begin(), bytes.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - size));
    Base64EncodeFromTail(buffer.data(), size);
    EXPECT_EQ(buffer, Base64Encode(bytes));
  }
}

}  // namespace
}  // namespace ossimar
