#include "x509/presented_chain.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertDER;
using testing::CertSpec;
using testing::MakeCert;
using testing::MakeECKey;
using testing::TestCert;
using testing::TestKey;

CertSpec Authority(const std::string& name) {
  CertSpec spec;
  spec.common_name = name;
  spec.ca = true;
  return spec;
}

CertSpec Server(const std::string& name, bool ca = false) {
  CertSpec spec;
  spec.common_name = name;
  spec.dns_names = {name};
  spec.ca = ca;
  return spec;
}

// A public CA's shape: a root, an intermediate it signed, and the
// intermediate's server certificate; beside them a server certificate
// that signed itself, once as a CA (what `openssl req -x509` makes) and
// once not, and an intermediate of another CA.
class PresentedChainTest : public ::testing::Test {
 protected:
  PresentedChainTest() {
    const std::time_t now = std::time(nullptr);
    root_ = MakeCert(Authority("Root CA"), root_key_.get(), nullptr, nullptr,
                     now);
    intermediate_ = MakeCert(Authority("Issuing CA 2"), intermediate_key_.get(),
                             root_.get(), root_key_.get(), now);
    leaf_ = MakeCert(Server("portal.partner.test"), leaf_key_.get(),
                     intermediate_.get(), intermediate_key_.get(), now);
    self_signed_ = MakeCert(Server("self.partner.test"), other_key_.get(),
                            nullptr, nullptr, now);
    self_signed_ca_ = MakeCert(Server("self.partner.test", /*ca=*/true),
                               other_key_.get(), nullptr, nullptr, now);
    stranger_ = MakeCert(Authority("Other Issuing CA"), other_key_.get(),
                         root_.get(), root_key_.get(), now);
  }

  TestKey root_key_ = MakeECKey();
  TestKey intermediate_key_ = MakeECKey();
  TestKey leaf_key_ = MakeECKey();
  TestKey other_key_ = MakeECKey();
  TestCert root_, intermediate_, leaf_, self_signed_, self_signed_ca_,
      stranger_;
};

TEST_F(PresentedChainTest, TheLeafIsFoundWhateverTheOrder) {
  const std::string leaf = CertDER(leaf_.get());
  const std::string intermediate = CertDER(intermediate_.get());
  const std::string root = CertDER(root_.get());
  const std::string self_signed = CertDER(self_signed_.get());
  const std::string self_signed_ca = CertDER(self_signed_ca_.get());
  const std::string stranger = CertDER(stranger_.get());
  // Failures name the certificate picked rather than dump its bytes.
  const std::map<std::string, std::string> names = {
      {leaf, "leaf"},
      {intermediate, "intermediate"},
      {root, "root"},
      {self_signed, "self-signed"},
      {self_signed_ca, "self-signed CA"},
      {stranger, "unrelated intermediate"},
      {"", "nothing"}};
  const auto name_of = [&](const std::string& der) {
    const auto found = names.find(der);
    return found == names.end() ? "something else" : found->second;
  };
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string leaf;
  };
  const Case cases[] = {
      {"leaf first", {leaf, intermediate}, "leaf"},
      {"intermediate first", {intermediate, leaf}, "leaf"},
      {"with the root, from the leaf up", {leaf, intermediate, root}, "leaf"},
      {"with the root, from the root down", {root, intermediate, leaf}, "leaf"},
      {"root, leaf, intermediate", {root, leaf, intermediate}, "leaf"},
      {"a lone leaf", {leaf}, "leaf"},
      {"a lone self-signed certificate", {self_signed}, "self-signed"},
      {"a lone self-signed CA certificate", {self_signed_ca},
       "self-signed CA"},
      // A server that also sends an intermediate it was not issued by.
      {"an unrelated intermediate first", {stranger, leaf}, "leaf"},
      {"an entry that is not a certificate",
       {"not a certificate", intermediate, leaf},
       "leaf"},
      {"nothing presented", {}, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_of(LeafOfPresentedChain(c.chain)), c.leaf);
    // Handed the TLS library's parse of each, the pick is the same and
    // parses nothing: a certificate handed over under other bytes would
    // be taken for those bytes.
    std::vector<SharedCertificate> parsed;
    std::vector<std::string> relabelled;
    for (const std::string& der : c.chain) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
      parsed.emplace_back(
          d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), X509_free);
      relabelled.push_back("#" + std::to_string(relabelled.size()));
    }
    const bool all_parse = std::ranges::all_of(
        parsed, [](const SharedCertificate& cert) { return cert != nullptr; });
    const std::optional<std::size_t> picked =
        LeafOfPresentedChain(relabelled, parsed);
    if (!all_parse) continue;  // the DER is parsed for the missing ones
    ASSERT_EQ(picked.has_value(), !c.chain.empty());
    if (picked) {
      EXPECT_EQ(name_of(c.chain[*picked]), c.leaf);
    }
  }
}

}  // namespace
}  // namespace ossimar
