#include "probe/served_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

using testing::CertDER;
using testing::CertPEM;
using testing::CertSpec;
using testing::MakeCert;
using testing::MakeECKey;
using testing::MakeRSAKey;
using testing::TempDir;
using testing::TestCert;
using testing::TestKey;

constexpr char kDomain[] = "portal.a.example";

// A root, an intermediate below it and what they issue, at a fixed time.
class ServedChainTest : public ::testing::Test {
 protected:
  // 2027-03-01 12:00:00 UTC.
  static constexpr std::time_t kNow = 1803902400;

  ServedChainTest() {
    CertSpec root;
    root.common_name = "Test Root";
    root.ca = true;
    root_ = MakeCert(root, root_key_.get(), nullptr, nullptr, kNow);
    intermediate_ = Intermediate(intermediate_key_.get(), "SHA256");
    leaf_ = Leaf(leaf_key_.get(), intermediate_.get(), intermediate_key_.get(),
                 "SHA256");
  }

  TestCert Intermediate(EVP_PKEY* key, std::string digest) {
    CertSpec spec;
    spec.common_name = "Test Intermediate";
    spec.ca = true;
    spec.digest = std::move(digest);
    return MakeCert(spec, key, root_.get(), root_key_.get(), kNow);
  }

  TestCert Leaf(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                std::string digest) {
    CertSpec spec{.common_name = kDomain, .dns_names = {kDomain}};
    spec.digest = std::move(digest);
    return MakeCert(spec, key, issuer, issuer_key, kNow);
  }

  // A store of the PEM certificates in `pem`, as a bundle file gives.
  static StorePtr Store(const std::string& pem) {
    StorePtr store(X509_STORE_new());
    AddPEMCertificates(store.get(), pem);
    return store;
  }

  static std::string Judge(X509_STORE* roots, X509* leaf,
                           const std::vector<X509*>& sent_after_leaf) {
    std::vector<std::string> chain = {CertDER(leaf)};
    for (X509* cert : sent_after_leaf) chain.push_back(CertDER(cert));
    return ServedChainProblem(roots, CertDER(leaf), chain, kDomain,
                              std::chrono::system_clock::from_time_t(kNow));
  }

  TestKey root_key_ = MakeECKey();
  TestKey intermediate_key_ = MakeECKey();
  TestKey leaf_key_ = MakeECKey();
  TestCert root_;
  TestCert intermediate_;
  TestCert leaf_;
};

constexpr char kLacksIntermediate[] =
    "the chain lacks the intermediate certificate \"Test Intermediate\" that "
    "issued the certificate (clients hold roots, not intermediates): add it "
    "after the certificate in the uploaded chain";

// What OpenSSL-based clients refuse by default (security level 2), and a
// chain that only this machine's copy of an intermediate would complete.
TEST_F(ServedChainTest, JudgedAsClientsWithRootsAloneJudge) {
  const TestKey rsa1024 = MakeRSAKey(1024);
  const TestKey rsa2048 = MakeRSAKey(2048);
  const TestCert small_leaf = Leaf(rsa1024.get(), intermediate_.get(),
                                   intermediate_key_.get(), "SHA256");
  const TestCert rsa2048_leaf = Leaf(rsa2048.get(), intermediate_.get(),
                                     intermediate_key_.get(), "SHA256");
  const TestCert sha1_leaf = Leaf(leaf_key_.get(), intermediate_.get(),
                                  intermediate_key_.get(), "SHA1");
  const TestCert small_intermediate = Intermediate(rsa1024.get(), "SHA256");
  const TestCert below_small =
      Leaf(leaf_key_.get(), small_intermediate.get(), rsa1024.get(), "SHA256");
  const TestCert sha1_intermediate =
      Intermediate(intermediate_key_.get(), "SHA1");

  const std::string root_pem = CertPEM(root_.get());
  // This machine holds the intermediate too, as some stores do.
  const StorePtr with_intermediate =
      Store(root_pem + CertPEM(intermediate_.get()));
  const StorePtr roots_alone = Store(root_pem);

  struct Case {
    const char* name;
    X509_STORE* roots;
    X509* leaf;
    std::vector<X509*> sent;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"leaf and intermediate",
       with_intermediate.get(),
       leaf_.get(),
       {intermediate_.get()},
       ""},
      {"leaf, intermediate and root",
       roots_alone.get(),
       leaf_.get(),
       {intermediate_.get(), root_.get()},
       ""},
      {"a 2048-bit RSA leaf",
       roots_alone.get(),
       rsa2048_leaf.get(),
       {intermediate_.get()},
       ""},
      {"the leaf alone, its intermediate in this machine's store",
       with_intermediate.get(),
       leaf_.get(),
       {},
       kLacksIntermediate},
      {"the leaf alone",
       roots_alone.get(),
       leaf_.get(),
       {},
       kLacksIntermediate},
      {"the leaf and the root, without the intermediate",
       with_intermediate.get(),
       leaf_.get(),
       {root_.get()},
       kLacksIntermediate},
      {"a 1024-bit RSA leaf",
       roots_alone.get(),
       small_leaf.get(),
       {intermediate_.get()},
       "the certificate's RSA key of 1024 bits is too small (at least 2048 "
       "needed)"},
      {"a leaf signed with SHA-1",
       roots_alone.get(),
       sha1_leaf.get(),
       {intermediate_.get()},
       "the certificate is signed with SHA-1, which clients refuse (SHA-256 "
       "or stronger needed)"},
      {"a 1024-bit RSA intermediate",
       roots_alone.get(),
       below_small.get(),
       {small_intermediate.get()},
       "the intermediate \"Test Intermediate\"'s RSA key of 1024 bits is too "
       "small (at least 2048 needed)"},
      {"an intermediate signed with SHA-1",
       roots_alone.get(),
       leaf_.get(),
       {sha1_intermediate.get()},
       "the intermediate \"Test Intermediate\" is signed with SHA-1, which "
       "clients refuse (SHA-256 or stronger needed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.roots, c.leaf, c.sent), c.problem);
  }
}

// The system's store is a hashed directory that is read as certificates
// are asked for: its roots still anchor a chain, its intermediates still
// do not complete one.
TEST_F(ServedChainTest, AHashedDirectoryAnchorsWithItsRootsOnly) {
  const TempDir dir;
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_subject_name_hash(root_.get()));
  dir.Write(name, CertPEM(root_.get()));
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_subject_name_hash(intermediate_.get()));
  dir.Write(name, CertPEM(intermediate_.get()));
  StorePtr store(X509_STORE_new());
  ASSERT_EQ(X509_STORE_load_path(store.get(), dir.path().string().c_str()), 1);

  EXPECT_EQ(Judge(store.get(), leaf_.get(), {intermediate_.get()}), "");
  EXPECT_EQ(Judge(store.get(), leaf_.get(), {}), kLacksIntermediate);
}

}  // namespace
}  // namespace ossimar
