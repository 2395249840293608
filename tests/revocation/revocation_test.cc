#include "revocation/revocation.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "revocation/crl.h"
#include "support/fakes.h"
#include "support/test_pki.h"
#include "x509/certificate_facts.h"

namespace ossimar {
namespace {

constexpr std::time_t kNow = 1767000000;  // 2025-12-29

// An issuing CA and leaves of its, each naming the lists it is given.
class RevocationTest : public ::testing::Test {
 protected:
  testing::TestCert Leaf(const std::string& cname,
                         std::vector<std::string> urls) {
    testing::CertSpec spec;
    spec.common_name = cname;
    spec.dns_names = {cname};
    spec.crl_urls = std::move(urls);
    return testing::MakeCert(spec, leaf_key_.get(), ca_.get(), ca_key_.get(),
                             kNow);
  }

  RevocationSubject SubjectOf(const testing::TestCert& leaf) {
    std::optional<RevocationSubject> subject = RevocationSubjectOf(
        testing::CertDER(leaf.get()), {testing::CertDER(ca_.get())}, nullptr);
    EXPECT_TRUE(subject);
    return subject.value_or(RevocationSubject{});
  }

  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::from_time_t(kNow);
  }

  testing::TestKey ca_key_ = testing::MakeECKey();
  testing::TestCert ca_ = [&] {
    testing::CertSpec spec;
    spec.common_name = "Test Issuing CA";
    spec.ca = true;
    spec.extended_key_usage = "";
    return testing::MakeCert(spec, ca_key_.get(), nullptr, nullptr, kNow);
  }();
  testing::TestKey leaf_key_ = testing::MakeECKey();
};

// One fetch for every subject that names a list, each judged by it; a
// list that cannot be had leaves its subjects unknown, with why.
TEST_F(RevocationTest, EachListIsFetchedOnceAndAnswersEverySubjectNamingIt) {
  const std::string a = "http://crl.test/a.crl";
  const std::string b = "http://crl.test/b.crl";
  testing::TestCert revoked = Leaf("one.test", {a});
  testing::TestCert good = Leaf("two.test", {a});
  testing::TestCert elsewhere = Leaf("three.test", {b});
  const std::vector<RevocationSubject> subjects = {
      SubjectOf(revoked), SubjectOf(good), SubjectOf(elsewhere)};
  ASSERT_EQ(subjects[0].urls, std::vector<std::string>{a});
  ASSERT_TRUE(subjects[0].issuer_der);

  testing::ScriptedHTTPClient client;
  client.Answer(200, testing::MakeCRL(ca_.get(), ca_key_.get(),
                                      {{revoked.get(), kNow - 3600}},
                                      kNow - 7200, kNow + 86400));
  client.Answer(503, "busy");
  const std::vector<RevocationVerdict> verdicts = CheckRevocation(
      client, {&subjects[0], &subjects[1], &subjects[2]}, 4, Now());

  ASSERT_EQ(client.requests.size(), 2u);
  EXPECT_EQ(client.requests[0].url, a);
  EXPECT_EQ(client.requests[0].max_body_bytes, kMaxRevocationListBytes);
  EXPECT_EQ(client.requests[1].url, b);
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].state, RevocationVerdict::State::kRevoked);
  EXPECT_EQ(RFC3339(verdicts[0].revoked_at), "2025-12-29T08:20:00Z");
  EXPECT_EQ(verdicts[0].reason, "keyCompromise");
  EXPECT_EQ(verdicts[1].state, RevocationVerdict::State::kGood);
  EXPECT_EQ(verdicts[2].state, RevocationVerdict::State::kUnknown);
  EXPECT_EQ(verdicts[2].why, "\"" + b + "\" answered 503");

  EXPECT_EQ(RevocationFindings(verdicts[0], subjects[0],
                               "the served certificate", "served-revoked",
                               "replace it"),
            (std::vector<Finding>{
                {Finding::Severity::kError, "served-revoked",
                 "the served certificate (serial " + subjects[0].serial_hex +
                     ") was revoked on 2025-12-29T08:20:00Z (reason "
                     "keyCompromise): replace it"}}));
  EXPECT_EQ(RevocationFindings(verdicts[1], subjects[1], "x", "y", "z"),
            std::vector<Finding>{});
}

// A run that looks at its fleet a part at a time fetches each list once:
// a later part's subjects are looked up in the list an earlier part
// fetched, and a list that could not be had is not asked for again.
TEST_F(RevocationTest, ListsKeptFromOneLookUpAnswerTheNext) {
  const std::string a = "http://crl.test/a.crl";
  const std::string b = "http://crl.test/b.crl";
  testing::TestCert first = Leaf("one.test", {a});
  testing::TestCert later_revoked = Leaf("two.test", {a});
  testing::TestCert later_good = Leaf("three.test", {a});
  testing::TestCert elsewhere = Leaf("four.test", {b});
  const RevocationSubject subjects[] = {
      SubjectOf(first), SubjectOf(later_revoked), SubjectOf(later_good),
      SubjectOf(elsewhere)};
  KeptRevocationLists kept;
  testing::ScriptedHTTPClient client;
  client.Answer(200, testing::MakeCRL(ca_.get(), ca_key_.get(),
                                      {{later_revoked.get(), kNow - 3600}},
                                      kNow - 7200, kNow + 86400));
  client.Answer(503, "busy");
  const std::vector<RevocationVerdict> part_one =
      CheckRevocation(client, {&subjects[0], &subjects[3]}, 4, Now(), kept);
  ASSERT_EQ(client.requests.size(), 2u);
  ASSERT_EQ(part_one.size(), 2u);
  EXPECT_EQ(part_one[0].state, RevocationVerdict::State::kGood);
  EXPECT_EQ(part_one[1].why, "\"" + b + "\" answered 503");

  const std::vector<RevocationVerdict> part_two = CheckRevocation(
      client, {&subjects[1], &subjects[2], &subjects[3]}, 4, Now(), kept);
  EXPECT_EQ(client.requests.size(), 2u);
  ASSERT_EQ(part_two.size(), 3u);
  EXPECT_EQ(part_two[0].state, RevocationVerdict::State::kRevoked);
  EXPECT_EQ(RFC3339(part_two[0].revoked_at), "2025-12-29T08:20:00Z");
  EXPECT_EQ(part_two[1].state, RevocationVerdict::State::kGood);
  EXPECT_EQ(part_two[2].state, RevocationVerdict::State::kUnknown);
  EXPECT_EQ(part_two[2].why, "\"" + b + "\" answered 503");
}

TEST_F(RevocationTest, ACertificateWithoutAnHttpListHasNoSubject) {
  EXPECT_FALSE(RevocationSubjectOf(testing::CertDER(Leaf("a.test", {}).get()),
                                   {}, nullptr));
  EXPECT_FALSE(RevocationSubjectOf(
      testing::CertDER(Leaf("a.test", {"ldap://dir.test/cn=CA"}).get()), {},
      nullptr));
}

// A serial whose first octet is 0x80 or more (half of random serials) is
// named as the report names the certificate, not with DER's sign octet.
TEST_F(RevocationTest, ASerialIsNamedAsReportsNameIt) {
  testing::TestCert leaf = Leaf("a.test", {"http://crl.test/ca.crl"});
  BIGNUM* number = nullptr;
  ASSERT_GT(BN_hex2bn(&number, "89CE1857657E7D5668B5E5F756AD4AFF6A1BAE"), 0);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(leaf.get()));
  BN_free(number);
  ASSERT_GT(X509_sign(leaf.get(), ca_key_.get(), EVP_sha256()), 0);

  const RevocationSubject subject = SubjectOf(leaf);
  EXPECT_EQ(subject.serial_hex, "89CE1857657E7D5668B5E5F756AD4AFF6A1BAE");
  const Result<CertificateFacts> facts =
      DescribeCertificate(testing::CertDER(leaf.get()));
  ASSERT_TRUE(facts);
  EXPECT_EQ(subject.serial_hex, facts->serial_hex);
}

// A list of a large CA: lengths of three octets and more, and the entry
// at its very end found by walking the bytes in place.
TEST_F(RevocationTest, ALargeListIsReadInPlaceToItsLastEntry) {
  std::vector<testing::TestCert> leaves;
  std::vector<std::pair<X509*, std::time_t>> revoked;
  for (int i = 0; i < 3000; ++i) {
    leaves.push_back(Leaf("l" + std::to_string(i) + ".test", {"http://c/"}));
    revoked.emplace_back(leaves.back().get(), kNow - i);
  }
  const std::string der = testing::MakeCRL(ca_.get(), ca_key_.get(), revoked,
                                           kNow - 60, kNow + 60);
  ASSERT_GT(der.size(), 65536u);
  Result<RevocationList> list = RevocationList::Read(SecretString(der));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->Verify(ca_.get(), Now()));
  for (int i : {0, 1499, 2999}) {
    Result<std::optional<RevocationList::Entry>> entry =
        list->Find(SerialOctets(leaves[i].get()));
    ASSERT_TRUE(entry && *entry) << i;
    EXPECT_EQ((*entry)->revoked_at,
              std::chrono::system_clock::from_time_t(kNow - i));
  }
  Result<std::optional<RevocationList::Entry>> absent =
      list->Find(SerialOctets(ca_.get()));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Past its next update it is refused, as before its this update.
  EXPECT_FALSE(list->Verify(ca_.get(), Now() + std::chrono::hours(1)));
  EXPECT_FALSE(list->Verify(ca_.get(), Now() - std::chrono::hours(1)));
}

// Lists that cannot answer for every certificate of their issuer, or
// whose signature is not one to rely on, cannot tell: never "good".
TEST_F(RevocationTest, AListThatCannotAnswerForEveryCertificateIsRefused) {
  struct Case {
    std::string name;
    testing::CRLSpec spec;
    std::string why;
  };
  testing::CRLSpec delta;
  delta.delta = true;
  testing::CRLSpec only_ca;
  only_ca.only_ca = true;
  testing::CRLSpec sha1;
  sha1.digest = "SHA1";
  const std::vector<Case> cases = {
      {"a delta list", delta,
       "it is a delta list, which holds only the changes to another"},
      {"CA certificates only", only_ca,
       "it covers only some certificates or reasons of its issuer"},
      {"signed with SHA-1", sha1, "it is signed with a weak digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RevocationList> list = RevocationList::Read(SecretString(
        testing::MakeCRL(ca_.get(), ca_key_.get(), {}, kNow - 60, kNow + 60,
                         c.spec)));
    ASSERT_TRUE(list) << list.error().message();
    Status verified = list->Verify(ca_.get(), Now());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), c.why);
  }
  // An RSA issuer's name on a list signed with the EC key: refused before
  // any signature check could be fooled by the algorithm's label.
  testing::TestKey rsa = testing::MakeRSAKey(2048);
  testing::CertSpec spec;
  spec.common_name = "Test Issuing CA";
  spec.ca = true;
  spec.extended_key_usage = "";
  testing::TestCert rsa_ca =
      testing::MakeCert(spec, rsa.get(), nullptr, nullptr, kNow);
  Result<RevocationList> list = RevocationList::Read(SecretString(
      testing::MakeCRL(ca_.get(), ca_key_.get(), {}, kNow - 60, kNow + 60)));
  ASSERT_TRUE(list);
  Status verified = list->Verify(rsa_ca.get(), Now());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(),
            "its signature algorithm does not fit the issuer's key");
}

// A serial written with an octet DER drops still finds its entry.
TEST(RevocationSerialTest, OverLongSerialsMatch) {
  EXPECT_EQ(Minimal(std::string_view("\x00\x12\x34", 3)),
            std::string_view("\x12\x34", 2));
  EXPECT_EQ(Minimal(std::string_view("\x00\x80", 2)), std::string_view("\x00\x80", 2));
  // -128 either way.
  EXPECT_EQ(Minimal(std::string_view("\xff\xff\x80", 3)),
            std::string_view("\x80", 1));
  EXPECT_EQ(Minimal(std::string_view("\x00", 1)), std::string_view("\x00", 1));
}

}  // namespace
}  // namespace ossimar
