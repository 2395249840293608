// How much heap a run's look-up in a large revocation list holds at its
// peak, against the list's size: the list is read where its answer put
// it, not copied or unpacked; and what a run holds of the lists it keeps
// for its later parts.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/http_client.h"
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

// A CA of its own key, which signs the lists.
struct TestCA {
  testing::TestKey key = testing::MakeECKey();
  testing::TestCert cert = [&] {
    testing::CertSpec spec;
    spec.common_name = "Large CA";
    spec.ca = true;
    spec.extended_key_usage = "";
    return testing::MakeCert(spec, key.get(), nullptr, nullptr, kNow);
  }();
};

// A list that `ca` signed: ecdsa-with-SHA256, the issuer's name, two days'
// validity, and `count` entries of 24 octets, serials `first` on. Empty
// when it cannot be signed.
std::string SignedList(const TestCA& ca, std::uint32_t first,
                       std::uint32_t count) {
  const std::string algorithm =
      Tlv(0x30, Tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
  unsigned char* name = nullptr;
  const int name_length =
      i2d_X509_NAME(X509_get_subject_name(ca.cert.get()), &name);
  if (name_length <= 0) return "";
  const std::string issuer(reinterpret_cast<char*>(name), name_length);
  OPENSSL_free(name);
  std::string tbs;
  {
    std::string entries;
    entries.reserve(std::size_t{count} * 26);
    for (std::uint32_t i = first; i < first + count; ++i) {
      entries += Tlv(0x30, Tlv(0x02, Serial(i)) + Tlv(0x17, "251228000000Z"));
    }
    tbs = Tlv(0x30, Tlv(0x02, "\x01") + algorithm + issuer +
                        Tlv(0x17, "251229000000Z") +
                        Tlv(0x17, "251231000000Z") + Tlv(0x30, entries));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  std::size_t signature_length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(tbs.data());
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                         ca.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &signature_length, data, tbs.size()) !=
          1) {
    return "";
  }
  std::string signature(signature_length, '\0');
  if (EVP_DigestSign(ctx.get(),
                     reinterpret_cast<unsigned char*>(signature.data()),
                     &signature_length, data, tbs.size()) != 1) {
    return "";
  }
  signature.resize(signature_length);
  return Tlv(0x30,
             tbs + algorithm + Tlv(0x03, std::string(1, '\0') + signature));
}

TEST(RevocationPeakMemoryTest, AListOfTensOfMegabytesCostsAboutItsOwnSize) {
  const TestCA ca;
  // A million entries.
  constexpr std::uint32_t kEntries = 1000000;
  testing::ScriptedHTTPClient client;
  std::size_t list_size = 0;
  {
    const std::string list = SignedList(ca, 0, kEntries);
    list_size = list.size();
    client.Answer(200, list);
  }
  ASSERT_GT(list_size, std::size_t{20} << 20);

  RevocationSubject subject;
  subject.urls = {"http://crl.test/large.crl"};
  subject.serial = Serial(kEntries - 1);
  subject.serial_hex = "01000F423F";
  subject.issuer_der =
      std::make_shared<const std::string>(testing::CertDER(ca.cert.get()));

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

// The lists' server, as the transport hands its answers over: each request
// answered when it is made, one at a time, so that what a look-up holds
// is the look-up's and not the fake's. The lists themselves are the
// server's, made before anything is counted.
class ListServer : public HTTPClient {
 public:
  std::map<std::string, std::string> lists;  // by URL
  std::map<std::string, int> asked;          // by URL

  Result<Response> Do(const Request& request) override {
    ++asked[request.url];
    Response response;
    const auto found = lists.find(request.url);
    response.status_code = found == lists.end() ? 404 : 200;
    if (found != lists.end()) response.body = SecretString(found->second);
    return response;
  }
  void DoEach(const std::vector<Request>& requests, int, const AnswerSink& sink,
              const Chore& chore, const StartNotice& started) override {
    while (chore && chore()) {
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (started) started(i);
      sink(i, Do(requests[i]));
    }
  }
  void SetCheckRedirect(CheckRedirect) override {}
  void SetInsecureSkipVerify(bool) override {}
  void SetServerName(std::string) override {}
};

// A run whose first part names several large lists, fetched one at a time
// (-parallel 1), keeps them for its later parts, which fetch none again:
// at no time does it hold more than about the list arriving, and once
// they are all read it holds next to nothing of them.
TEST(RevocationPeakMemoryTest, ListsKeptForLaterPartsAreNotHeldInMemory) {
  const TestCA ca;
  constexpr int kLists = 6;
  constexpr std::uint32_t kEntries = 150000;  // some 4 MB a list
  ListServer server;
  std::size_t list_size = 0;
  for (int i = 0; i < kLists; ++i) {
    std::string list = SignedList(ca, i * kEntries, kEntries);
    ASSERT_FALSE(list.empty());
    list_size = std::max(list_size, list.size());
    server.lists["http://crl.test/shard" + std::to_string(i) + ".crl"] =
        std::move(list);
  }
  ASSERT_GT(list_size, std::size_t{3} << 20);
  const auto issuer =
      std::make_shared<const std::string>(testing::CertDER(ca.cert.get()));
  // Of each part: one certificate for each list, revoked in it (its first
  // entry, then its last) and one that no list names.
  const auto part = [&](std::uint32_t offset) {
    std::vector<RevocationSubject> subjects;
    for (int i = 0; i < kLists; ++i) {
      RevocationSubject subject;
      subject.urls = {"http://crl.test/shard" + std::to_string(i) + ".crl"};
      subject.serial = Serial(i * kEntries + offset);
      subject.issuer_der = issuer;
      subjects.push_back(std::move(subject));
    }
    subjects.push_back(subjects.back());
    subjects.back().serial = Serial(kLists * kEntries);
    return subjects;
  };
  const std::vector<RevocationSubject> first = part(0);
  const std::vector<RevocationSubject> later = part(kEntries - 1);
  const auto look_up = [&](const std::vector<RevocationSubject>& subjects,
                           KeptRevocationLists& kept) {
    std::vector<const RevocationSubject*> pointers;
    for (const RevocationSubject& subject : subjects) {
      pointers.push_back(&subject);
    }
    const std::vector<RevocationVerdict> verdicts =
        CheckRevocation(server, pointers, 1,
                        std::chrono::system_clock::from_time_t(kNow), kept);
    std::vector<std::string> states;
    for (const RevocationVerdict& verdict : verdicts) {
      states.push_back(verdict.state == RevocationVerdict::State::kRevoked
                           ? "revoked"
                       : verdict.state == RevocationVerdict::State::kGood
                           ? "good"
                           : "unknown: " + verdict.why);
    }
    return states;
  };
  std::vector<std::string> expected(kLists, "revoked");
  expected.push_back("good");

  const std::size_t live_before = testing::heap::Live();
  testing::heap::ResetPeak();
  auto kept = std::make_unique<KeptRevocationLists>();
  EXPECT_EQ(look_up(first, *kept), expected);
  const std::size_t first_peak = testing::heap::Peak() - live_before;
  const std::size_t held = testing::heap::Live() - live_before;

  testing::heap::ResetPeak();
  const std::size_t live_between = testing::heap::Live();
  EXPECT_EQ(look_up(later, *kept), expected);
  const std::size_t later_peak = testing::heap::Peak() - live_between;
  kept.reset();

  for (const auto& [url, times] : server.asked) {
    EXPECT_EQ(times, 1) << url;
  }
  EXPECT_EQ(server.asked.size(), std::size_t{kLists});
  // The list arriving is the one copy in memory: its body.
  EXPECT_LT(first_peak, list_size * 3 / 2)
      << kLists << " lists of up to " << list_size << " bytes";
  EXPECT_LT(held, list_size / 10)
      << kLists << " lists of up to " << list_size << " bytes";
  // A later part reads the lists where they were kept, copying none.
  EXPECT_LT(later_peak, list_size / 10)
      << kLists << " lists of up to " << list_size << " bytes";
}

}  // namespace
}  // namespace ossimar
