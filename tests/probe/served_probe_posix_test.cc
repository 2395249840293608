// The probe's trust as tests and companies name it, through the
// environment (POSIX: setenv).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "probe/served.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertDER;
using testing::CertPEM;
using testing::CertSpec;
using testing::MakeCert;
using testing::MakeECKey;
using testing::TempDir;
using testing::TestCert;
using testing::TestKey;

constexpr char kDomain[] = "portal.a.example";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Through the probe, with the trust named as tests and companies name it:
// a bundle in SSL_CERT_FILE that holds the intermediate beside the root.
TEST(ServedProbeTest, TrustsTheBundleInSSLCertFileByItsRootsOnly) {
  // 2027-03-01 12:00:00 UTC.
  constexpr std::time_t kNow = 1803902400;
  const TestKey root_key = MakeECKey();
  const TestKey intermediate_key = MakeECKey();
  const TestKey leaf_key = MakeECKey();
  CertSpec spec;
  spec.common_name = "Test Root";
  spec.ca = true;
  const TestCert root = MakeCert(spec, root_key.get(), nullptr, nullptr, kNow);
  spec.common_name = "Test Intermediate";
  const TestCert intermediate =
      MakeCert(spec, intermediate_key.get(), root.get(), root_key.get(), kNow);
  CertSpec leaf_spec;
  leaf_spec.common_name = kDomain;
  leaf_spec.dns_names = {kDomain};
  const TestCert leaf = MakeCert(leaf_spec, leaf_key.get(), intermediate.get(),
                                 intermediate_key.get(), kNow);
  const TempDir dir;
  const ScopedEnv file(
      "SSL_CERT_FILE",
      dir.Write("bundle.pem",
                CertPEM(root.get()) + CertPEM(intermediate.get())));
  const ScopedEnv no_dir("SSL_CERT_DIR", "");
  testing::ScriptedHTTPClient client;
  Response full;
  full.status_code = 200;
  full.presented_leaf_der = CertDER(leaf.get());
  full.presented_chain_der = {CertDER(leaf.get()), CertDER(intermediate.get())};
  Response leaf_alone = full;
  leaf_alone.presented_chain_der.pop_back();
  client.Respond(full);
  client.Respond(leaf_alone);
  const std::vector<ProbeResult> results = ProbeBrandedEndpoints(
      client, "branded-dc1.example", {kDomain, kDomain}, false, 2,
      std::chrono::system_clock::from_time_t(kNow));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].untrusted, "");
  EXPECT_EQ(results[1].untrusted,
            "the chain lacks the intermediate certificate \"Test "
            "Intermediate\" that issued the certificate (clients hold roots, "
            "not intermediates): add it after the certificate in the uploaded "
            "chain");
}

}  // namespace
}  // namespace ossimar
