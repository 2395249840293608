#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "revocation/revocation.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

constexpr std::time_t kNow = 1767000000;  // 2025-12-29

// How many files this process has open, asked of each descriptor so that
// counting needs none of its own, which the limit may refuse.
int OpenFiles() {
  int count = 0;
  for (int fd = 0; fd < (1 << 16); ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// The soft limit of open files lowered for as long as it lives.
class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lowered = before_;
    lowered.rlim_cur = limit;
    ok_ = limit <= before_.rlim_max && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedOpenFileLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

// A fleet whose certificates name many lists (sharded lists of several
// issuers) keeps them all for its later parts at the cost of one open
// file, not one a list: under an open-file limit below the number of
// lists, each list still gives its answer in a later part without being
// fetched again, and sockets for probes and names can still be opened.
TEST(RevocationPosixTest, ManyKeptListsHoldOneOpenFile) {
  constexpr int kLists = 300;
  const testing::TestKey ca_key = testing::MakeECKey();
  const testing::TestCert ca = [&] {
    testing::CertSpec spec;
    spec.common_name = "Sharded Issuing CA";
    spec.ca = true;
    spec.extended_key_usage = "";
    return testing::MakeCert(spec, ca_key.get(), nullptr, nullptr, kNow);
  }();
  const testing::TestKey leaf_key = testing::MakeECKey();
  const std::string ca_der = testing::CertDER(ca.get());
  // Of each shard: a certificate it lists as revoked, and one it does not.
  std::vector<RevocationSubject> revoked;
  std::vector<RevocationSubject> good;
  testing::ScriptedHTTPClient client;
  for (int i = 0; i < kLists; ++i) {
    const std::string url =
        "http://crl.test/shard-" + std::to_string(i) + ".crl";
    std::vector<testing::TestCert> leaves;
    for (const char* kind : {"revoked", "good"}) {
      testing::CertSpec spec;
      spec.common_name =
          std::string(kind) + "-" + std::to_string(i) + ".fleet.test";
      spec.dns_names = {spec.common_name};
      spec.crl_urls = {url};
      leaves.push_back(testing::MakeCert(spec, leaf_key.get(), ca.get(),
                                         ca_key.get(), kNow));
    }
    client.Answer(200, testing::MakeCRL(ca.get(), ca_key.get(),
                                        {{leaves[0].get(), kNow - 3600}},
                                        kNow - 7200, kNow + 86400));
    for (std::size_t k = 0; k < leaves.size(); ++k) {
      std::optional<RevocationSubject> subject = RevocationSubjectOf(
          testing::CertDER(leaves[k].get()), {ca_der}, nullptr);
      ASSERT_TRUE(subject) << url;
      (k == 0 ? revoked : good).push_back(std::move(*subject));
    }
  }
  const auto states = [](const std::vector<RevocationVerdict>& verdicts) {
    std::vector<std::string> out;
    for (const RevocationVerdict& verdict : verdicts) {
      out.push_back(verdict.state == RevocationVerdict::State::kRevoked
                        ? "revoked"
                    : verdict.state == RevocationVerdict::State::kGood
                        ? "good"
                        : "unknown: " + verdict.why);
    }
    return out;
  };
  std::vector<const RevocationSubject*> first_part;
  std::vector<const RevocationSubject*> later_part;
  for (int i = 0; i < kLists; ++i) {
    first_part.push_back(&revoked[i]);
    later_part.push_back(&good[i]);
    later_part.push_back(&revoked[i]);
  }
  std::vector<std::string> expected_later;
  for (int i = 0; i < kLists; ++i) {
    expected_later.push_back("good");
    expected_later.push_back("revoked");
  }

  const testing::TempDir dir;
  const int open_before = OpenFiles();
  ASSERT_GT(open_before, 0);
  {
    const ScopedOpenFileLimit limit(open_before + kLists / 3);
    ASSERT_TRUE(limit.ok());
    KeptRevocationLists kept(dir.path().string());
    const auto now = std::chrono::system_clock::from_time_t(kNow);
    EXPECT_EQ(states(CheckRevocation(client, first_part, 4, now, kept)),
              std::vector<std::string>(kLists, "revoked"));
    EXPECT_EQ(client.requests.size(), std::size_t{kLists});
    EXPECT_LE(OpenFiles(), open_before + 2);
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(probe, 0) << "no socket can be opened";
    if (probe >= 0) close(probe);

    EXPECT_EQ(states(CheckRevocation(client, later_part, 4, now, kept)),
              expected_later);
    EXPECT_EQ(client.requests.size(), std::size_t{kLists});
    EXPECT_LE(OpenFiles(), open_before + 2);
  }
  EXPECT_EQ(OpenFiles(), open_before);
}

}  // namespace
}  // namespace ossimar
