// How much heap a run's look-up in a large revocation list holds at its
// peak, against the list's size: the list is read where its answer put
// it, not copied or unpacked.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <string>

#include "memory/heap_count.h"
#include "revocation/revocation.h"
#include "support/fakes.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

constexpr std::time_t kNow = 1767000000;

std::string Tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    for (std::size_t rest = n; rest > 0; rest >>= 8) {
      length.insert(length.begin(), static_cast<char>(rest & 0xff));
    }
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + content;
}

std::string Serial(std::uint32_t n) {
  // Positive, never a leading zero octet that DER would drop.
  std::string octets = "\x01";
  for (int shift = 24; shift >= 0; shift -= 8) {
    octets += static_cast<char>((n >> shift) & 0xff);
  }
  return octets;
}

TEST(RevocationPeakMemoryTest, AListOfTensOfMegabytesCostsAboutItsOwnSize) {
  testing::TestKey key = testing::MakeECKey();
  testing::CertSpec spec;
  spec.common_name = "Large CA";
  spec.ca = true;
  spec.extended_key_usage = "";
  testing::TestCert ca = testing::MakeCert(spec, key.get(), nullptr, nullptr, kNow);

  // ecdsa-with-SHA256, the issuer's name, two days' validity, and a million
  // entries of 24 octets.
  const std::string algorithm =
      Tlv(0x30, Tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
  unsigned char* name = nullptr;
  const int name_length = i2d_X509_NAME(X509_get_subject_name(ca.get()), &name);
  ASSERT_GT(name_length, 0);
  const std::string issuer(reinterpret_cast<char*>(name), name_length);
  OPENSSL_free(name);
  constexpr std::uint32_t kEntries = 1000000;
  std::string entries;
  entries.reserve(kEntries * 26);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    entries += Tlv(0x30, Tlv(0x02, Serial(i)) + Tlv(0x17, "251228000000Z"));
  }
  const std::string tbs = Tlv(
      0x30, Tlv(0x02, "\x01") + algorithm + issuer +
                Tlv(0x17, "251229000000Z") + Tlv(0x17, "251231000000Z") +
                Tlv(0x30, entries));
  entries.clear();
  entries.shrink_to_fit();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t signature_length = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &signature_length,
                           reinterpret_cast<const unsigned char*>(tbs.data()),
                           tbs.size()),
            1);
  std::string signature(signature_length, '\0');
  ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()),
                           &signature_length,
                           reinterpret_cast<const unsigned char*>(tbs.data()),
                           tbs.size()),
            1);
  EVP_MD_CTX_free(ctx);
  signature.resize(signature_length);
  testing::ScriptedHTTPClient client;
  std::size_t list_size = 0;
  {
    const std::string list =
        Tlv(0x30, tbs + algorithm + Tlv(0x03, std::string(1, '\0') + signature));
    list_size = list.size();
    client.Answer(200, list);
  }
  ASSERT_GT(list_size, std::size_t{20} << 20);

  RevocationSubject subject;
  subject.urls = {"http://crl.test/large.crl"};
  subject.serial = Serial(kEntries - 1);
  subject.serial_hex = "01000F423F";
  subject.issuer_der =
      std::make_shared<const std::string>(testing::CertDER(ca.get()));

  const std::size_t live_before = testing::heap::Live();
  testing::heap::ResetPeak();
  const std::vector<RevocationVerdict> verdicts =
      CheckRevocation(client, {&subject}, 1,
                      std::chrono::system_clock::from_time_t(kNow));
  const std::size_t peak = testing::heap::Peak() - live_before;

  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].state, RevocationVerdict::State::kRevoked)
      << verdicts[0].why;
  // The answer's body is the list's one copy, made as it arrives (here
  // before the count starts); reading, checking and searching it add next
  // to nothing, where a copy or an unpacked list would add as much again.
  EXPECT_LE(peak, list_size / 10) << "a list of " << list_size << " bytes";
}

}  // namespace
}  // namespace ossimar
