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
    const Result<std::string> unparsed = FirstSoundCertificateDER(c.text);
    ASSERT_TRUE(unparsed) << unparsed.error().message();
    EXPECT_EQ(*unparsed, c.expected);
  }
}

// Taken unparsed, a block gives the certificate's bytes only when it holds
// exactly them; otherwise the block is parsed, and the answer is the
// parser's.
TEST(FirstCertificateDERTest, ABlockHoldingMoreThanTheCertificateIsParsed) {
  const std::string leaf = BlockBytes(kOldLeafPem);
  const auto block = [](const std::string& label, const std::string& der) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "-----BEGIN " + label + "-----\n";
    std::size_t column = 0;
    for (std::size_t i = 0; i < der.size(); i += 3) {
      unsigned group = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        group = (group << 8) |
                (i + k < der.size() ? static_cast<unsigned char>(der[i + k]) : 0u);
      }
      for (std::size_t k = 0; k < 4; ++k) {
        text += k <= (der.size() - i) ? kAlphabet[(group >> (18 - 6 * k)) & 63]
                                      : '=';
        if (++column == 64) {
          text += '\n';
          column = 0;
        }
      }
    }
    if (column != 0) text += '\n';
    return text + "-----END " + label + "-----\n";
  };
  const auto same = [](const std::string& text) {
    const Result<std::string> unparsed = FirstSoundCertificateDER(text);
    const Result<std::string> parsed = FirstCertificateDER(text);
    ASSERT_EQ(static_cast<bool>(unparsed), static_cast<bool>(parsed));
    if (parsed) {
      EXPECT_EQ(*unparsed, *parsed);
    } else {
      EXPECT_EQ(unparsed.error().message(), parsed.error().message());
    }
  };
  ASSERT_EQ(FirstSoundCertificateDER(block("CERTIFICATE", leaf)).value(), leaf);
  // Bytes after the certificate, inside its block.
  same(block("CERTIFICATE", leaf + "\x05\x00"));
  // A trusted certificate's extras follow it in the block.
  same(block("TRUSTED CERTIFICATE", leaf + "\x30\x00"));
  // A block that is not DER at all.
  same(block("CERTIFICATE", "\x01\x02\x03"));
  EXPECT_FALSE(FirstSoundCertificateDER("no certificate here\n"));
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
