// The check sub-command through App: dates are judged by App's clock, and
// nothing is sent or prompted for.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "cli/app.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertPEM;
using testing::CertSpec;
using testing::KeyPEM;
using testing::kTestDay;
using testing::MakeCert;
using testing::MakeECKey;
using testing::TestCert;
using testing::TestKey;

// 2020-01-01 00:00:00 UTC: long past, so that a run by the real clock would
// find every certificate below expired.
constexpr std::time_t kThen = 1577836800;

CertSpec Spec(std::string name, bool ca) {
  CertSpec spec;
  spec.common_name = std::move(name);
  spec.ca = ca;
  if (ca) {
    spec.extended_key_usage = "";
    spec.not_after = 1000 * kTestDay;
  } else {
    spec.dns_names = {spec.common_name};
    // A 90-day certificate with 10 days left: inside the warning window.
    spec.not_before = -80 * kTestDay;
    spec.not_after = 10 * kTestDay;
  }
  return spec;
}

TEST(CheckAppTest, JudgesDatesByTheAppsClockWithoutNetworkOrPrompt) {
  const TestKey root_key = MakeECKey();
  const TestKey leaf_key = MakeECKey();
  const TestCert root = MakeCert(Spec("Test Root", true), root_key.get(),
                                 nullptr, nullptr, kThen);
  const TestCert leaf =
      MakeCert(Spec("portal.example.com", false), leaf_key.get(), root.get(),
               root_key.get(), kThen);
  testing::TempDir dir;
  // The root travels in the file: this machine trusts it nowhere, which
  // makes the same warning on every machine.
  const std::string cert =
      dir.Write("cert.pem", CertPEM(leaf.get()) + CertPEM(root.get()));
  const std::string key = dir.Write("key.pem", KeyPEM(leaf_key.get()));

  testing::ScriptedHTTPClient client;
  testing::ScriptedTerminal terminal;
  std::ostringstream out;
  std::ostringstream err;
  testing::FakeClock clock(std::chrono::system_clock::from_time_t(kThen));
  const Console console{out, err, terminal, clock};
  App app(client, console);
  const int status =
      app.Start({"ossimar", "check", "-cname", "portal.example.com", "-cert",
                 cert, "-key", key},
                10, 0);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.str(),
            "warning: certificate 2 (Test Root) is a root; clients use their "
            "own copy of a root, so servers need not send it: remove it from " +
                cert +
                "\n"
                "warning: certificate 1 (portal.example.com) expires on "
                "2020-01-11 00:00 UTC, in 10 days; renew it soon\n"
                "warning: certificate 2 (Test Root) is a root that is not "
                "trusted on this machine; clients that do not trust it refuse "
                "the chain\n"
                "No errors, 3 warnings: the certificate can be set for "
                "portal.example.com.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(client.requests.empty());
  EXPECT_EQ(terminal.mode_changes, 0);
  EXPECT_EQ(terminal.bytes_read(), 0u);
}

}  // namespace
}  // namespace ossimar
