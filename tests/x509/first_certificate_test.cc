#include "x509/first_certificate.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/sample_certificates.h"

namespace ossimar {
namespace {

using testing::kNewLeafPem;
using testing::kOldLeafPem;
using testing::kSampleCaPem;

// What DER a PEM block holds, decoded independently of OpenSSL: the
// Base64 text between its BEGIN and END lines.
std::string BlockBytes(std::string_view pem) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t begin = pem.find('\n') + 1;
  const std::size_t end = pem.find("-----END");
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : pem.substr(begin, end - begin)) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) continue;  // line ends, padding
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

TEST(FirstCertificateDERTest, TakesTheFirstCertificateBlock) {
  const std::string old_leaf = BlockBytes(kOldLeafPem);
  ASSERT_GT(old_leaf.size(), 300u);
  ASSERT_NE(old_leaf, BlockBytes(kNewLeafPem));
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEH\n"
      "-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {"one certificate", kOldLeafPem, old_leaf},
      {"a chain, leaf first", std::string(kOldLeafPem) + kSampleCaPem,
       old_leaf},
      {"the CA first", std::string(kSampleCaPem) + kOldLeafPem,
       BlockBytes(kSampleCaPem)},
      {"text before it", "Issued for <Partner> & Co\n" +
                             std::string(kOldLeafPem), old_leaf},
      {"a key block before it", key + kOldLeafPem, old_leaf},
      {"Windows line ends",
       [] {
         std::string text;
         for (const char c : std::string_view(kOldLeafPem)) {
           if (c == '\n') text += '\r';
           text += c;
         }
         return text;
       }(),
       old_leaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> der = FirstCertificateDER(c.text);
    ASSERT_TRUE(der) << der.error().message();
    EXPECT_EQ(*der, c.expected);
  }
}

TEST(FirstCertificateDERTest, FailsWithoutAParsingCertificate) {
  std::string damaged = kOldLeafPem;
  // Inside the signed part: valid Base64, but no longer valid DER.
  damaged.replace(damaged.find("MIIB"), 4, "AAAA");
  const std::string cases[] = {
      "",
      "not a certificate\n",
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEH\n"
      "-----END PRIVATE KEY-----\n",
      std::string(kOldLeafPem).substr(0, 200),  // cut off
      damaged,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Result<std::string> der = FirstCertificateDER(text);
    ASSERT_FALSE(der);
    EXPECT_EQ(der.error().message(), "no PEM certificate found");
  }
}

}  // namespace
}  // namespace ossimar
