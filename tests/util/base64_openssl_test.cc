#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "util/base64.h"

// The encoder checked against OpenSSL's, which only the POSIX build has.
namespace ossimar {
namespace {

std::string OpenSSLBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

TEST(Base64EncodeTest, MatchesOpenSSLForEveryLengthUpTo70) {
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string bytes(length, '\0');
      for (char& b : bytes) b = static_cast<char>(byte(random));
      SCOPED_TRACE("length " + std::to_string(length));
      const std::string encoded = Base64Encode(bytes);
      ASSERT_EQ(encoded, OpenSSLBase64(bytes));
      EXPECT_EQ(encoded.find('\n'), std::string::npos);
    }
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  EXPECT_EQ(Base64Encode(every_byte), OpenSSLBase64(every_byte));
}

TEST(Base64EncodeTest, LongInputHasNoLineBreaks) {
  const std::string bytes(3000, '\x5a');
  const std::string encoded = Base64Encode(bytes);
  EXPECT_EQ(encoded.size(), 4000u);
  EXPECT_EQ(encoded, OpenSSLBase64(bytes));
}

}  // namespace
}  // namespace ossimar
