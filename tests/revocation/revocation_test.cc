#include "revocation/revocation.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "revocation/crl.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/base64.h"
#include "x509/certificate_facts.h"

namespace ossimar {
namespace {

constexpr std::time_t kNow = 1767000000;  // 2025-12-29

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test list: ") + what);
}

GENERAL_NAME* URIName(const std::string& uri) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  Require(
      name != nullptr && text != nullptr &&
          ASN1_STRING_set(text, uri.data(), static_cast<int>(uri.size())) == 1,
      "making a URI failed");
  GENERAL_NAME_set0_value(name, GEN_URI, text);
  return name;
}

X509_NAME_ENTRY* CommonName(const std::string& cn) {
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_txt(
      nullptr, "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(cn.c_str()), -1);
  Require(entry != nullptr, "making a name failed");
  return entry;
}

// A distribution point's name: full names (URIs, and `directory`'s name
// with a CN of `relative` when both are given), or, with `relative` alone,
// a name relative to the CRL issuer.
DIST_POINT_NAME* PointName(const std::vector<std::string>& uris,
                           const std::string& relative,
                           const X509_NAME* directory = nullptr) {
  DIST_POINT_NAME* name = DIST_POINT_NAME_new();
  Require(name != nullptr, "out of memory");
  if (uris.empty() && directory == nullptr) {
    name->type = 1;
    name->name.relativename = sk_X509_NAME_ENTRY_new_null();
    sk_X509_NAME_ENTRY_push(name->name.relativename, CommonName(relative));
    return name;
  }
  name->type = 0;
  name->name.fullname = GENERAL_NAMES_new();
  for (const std::string& uri : uris) {
    sk_GENERAL_NAME_push(name->name.fullname, URIName(uri));
  }
  if (directory != nullptr) {
    X509_NAME* full = X509_NAME_dup(directory);
    X509_NAME_ENTRY* cn = CommonName(relative);
    Require(full != nullptr && X509_NAME_add_entry(full, cn, -1, 0) == 1,
            "making a directory name failed");
    X509_NAME_ENTRY_free(cn);
    GENERAL_NAME* general = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(general, GEN_DIRNAME, full);
    sk_GENERAL_NAME_push(name->name.fullname, general);
  }
  return name;
}

// What a list's issuing distribution point says.
struct Scope {
  std::vector<std::string> uris{};
  std::string relative{};
  bool directory = false;
  bool only_user = false;
  bool only_ca = false;
  bool some_reasons = false;
  bool indirect = false;
};

// Adds the issuing distribution point `scope` says, critical, as CAs mark
// it.
std::function<void(X509_CRL*)> IssuingPoint(Scope scope) {
  return [scope](X509_CRL* crl) {
    std::unique_ptr<ISSUING_DIST_POINT, decltype(&ISSUING_DIST_POINT_free)>
        point(ISSUING_DIST_POINT_new(), &ISSUING_DIST_POINT_free);
    Require(point != nullptr, "out of memory");
    if (!scope.uris.empty() || !scope.relative.empty()) {
      point->distpoint =
          PointName(scope.uris, scope.relative,
                    scope.directory ? X509_CRL_get_issuer(crl) : nullptr);
    }
    point->onlyuser = scope.only_user ? 0xff : 0;
    point->onlyCA = scope.only_ca ? 0xff : 0;
    point->indirectCRL = scope.indirect ? 0xff : 0;
    if (scope.some_reasons) {
      point->onlysomereasons = ASN1_BIT_STRING_new();
      Require(point->onlysomereasons != nullptr &&
                  ASN1_BIT_STRING_set_bit(point->onlysomereasons, 1, 1) == 1,
              "making reasons failed");
    }
    Require(X509_CRL_add1_ext_i2d(crl, NID_issuing_distribution_point,
                                  point.get(), 1, 0) == 1,
            "adding a distribution point failed");
  };
}

// DER's length octets for `size`.
std::string Length(std::size_t size) {
  if (size < 0x80) return std::string(1, static_cast<char>(size));
  std::string octets;
  for (; size != 0; size >>= 8) {
    octets.insert(octets.begin(), static_cast<char>(size & 0xff));
  }
  return static_cast<char>(0x80 | octets.size()) + octets;
}

// The list `der` with `from` replaced by `to` (of the same size) in its
// signed part, signed again with `key`, as a CA that wrote those bytes
// would have signed them.
std::string Rewritten(std::string der, const std::string& from,
                      const std::string& to, EVP_PKEY* key) {
  const std::size_t at = der.find(from);
  Require(at != std::string::npos && from.size() == to.size(),
          "nothing to rewrite");
  der.replace(at, from.size(), to);
  // SEQUENCE { tbs, algorithm, signature }, each with a long length or a
  // short one.
  const auto element = [&](std::size_t pos) {
    const auto octet = [&](std::size_t i) {
      return static_cast<unsigned char>(der[i]);
    };
    std::size_t header = 2;
    std::size_t length = octet(pos + 1);
    if (length & 0x80) {
      header += length & 0x7f;
      length = 0;
      for (std::size_t i = 2; i < header; ++i) {
        length = length << 8 | octet(pos + i);
      }
    }
    return std::pair(header, length);
  };
  const std::size_t tbs_at = element(0).first;
  const auto [tbs_header, tbs_length] = element(tbs_at);
  const std::string tbs = der.substr(tbs_at, tbs_header + tbs_length);
  const std::size_t algorithm_at = tbs_at + tbs.size();
  const auto [alg_header, alg_length] = element(algorithm_at);
  const std::string algorithm =
      der.substr(algorithm_at, alg_header + alg_length);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(tbs.data());
  Require(ctx &&
              EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                 key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &size, data, tbs.size()) == 1,
          "signing failed");
  std::string signature(size, '\0');
  Require(EVP_DigestSign(ctx.get(),
                         reinterpret_cast<unsigned char*>(signature.data()),
                         &size, data, tbs.size()) == 1,
          "signing failed");
  signature.resize(size);
  const std::string bits = "\x03" + Length(size + 1) + '\0' + signature;
  const std::string body = tbs + algorithm + bits;
  return "\x30" + Length(body.size()) + body;
}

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

  // A leaf with two distribution points: `url`, and one named relative
  // to its issuer, CN=`relative` (a directory's entry below the CA's).
  testing::TestCert LeafWithRelativePoint(const std::string& cname,
                                          const std::string& url,
                                          const std::string& relative) {
    testing::TestCert leaf = Leaf(cname, {});
    std::unique_ptr<CRL_DIST_POINTS, decltype(&CRL_DIST_POINTS_free)> points(
        sk_DIST_POINT_new_null(), &CRL_DIST_POINTS_free);
    for (DIST_POINT_NAME* name :
         {PointName({url}, ""), PointName({}, relative)}) {
      DIST_POINT* point = DIST_POINT_new();
      Require(point != nullptr, "out of memory");
      point->distpoint = name;
      sk_DIST_POINT_push(points.get(), point);
    }
    Require(X509_add1_ext_i2d(leaf.get(), NID_crl_distribution_points,
                              points.get(), 0, 0) == 1 &&
                X509_sign(leaf.get(), ca_key_.get(), EVP_sha256()) > 0,
            "adding distribution points failed");
    return leaf;
  }

  // A CA's certificate below the issuing CA, naming `urls`, as a
  // misconfigured endpoint might serve it.
  testing::TestCert SubCA(const std::string& cname,
                          std::vector<std::string> urls) {
    testing::CertSpec spec;
    spec.common_name = cname;
    spec.ca = true;
    spec.extended_key_usage = "";
    spec.crl_urls = std::move(urls);
    return testing::MakeCert(spec, leaf_key_.get(), ca_.get(), ca_key_.get(),
                             kNow);
  }

  // What the list `der` at `url` says of `cert`.
  RevocationVerdict VerdictOf(const testing::TestCert& cert,
                              const std::string& der) {
    const RevocationSubject subject = SubjectOf(cert);
    testing::ScriptedHTTPClient client;
    client.Answer(200, der);
    const std::vector<RevocationVerdict> verdicts =
        CheckRevocation(client, {&subject}, 4, Now());
    EXPECT_EQ(client.requests.size(), 1u);
    return verdicts.empty() ? RevocationVerdict{} : verdicts[0];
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

// What each verdict says, as a word ("revoked", "good") or why it cannot
// tell.
std::vector<std::string> States(
    const std::vector<RevocationVerdict>& verdicts) {
  std::vector<std::string> states;
  for (const RevocationVerdict& verdict : verdicts) {
    states.push_back(verdict.state == RevocationVerdict::State::kRevoked
                         ? "revoked"
                     : verdict.state == RevocationVerdict::State::kGood
                         ? "good"
                         : "unknown: " + verdict.why);
  }
  return states;
}

// A DER list as a CA's server may serve it instead: one PEM block.
std::string PEM(const std::string& der) {
  const std::string base64 = Base64Encode(der);
  std::string pem = "-----BEGIN X509 CRL-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    pem += base64.substr(at, 64) + "\n";
  }
  return pem + "-----END X509 CRL-----\n";
}

// A list kept for a run's later parts gives them the answer it gave when
// it was read, whether it was set aside in a file (from DER or PEM) or,
// with no temporary folder to be had, held in memory: one current then
// stays the run's answer after its next update passes (a long run), and
// one not valid yet stays refused. It is fetched once, and no file of it
// is left in the folder once the run is over.
TEST_F(RevocationTest, AKeptListAnswersLaterPartsAsItDidWhenRead) {
  const testing::TempDir temp;
  const std::string folder = temp.path().string();
  const std::string missing = (temp.path() / "missing").string();
  const std::string a = "http://crl.test/a.crl";
  const std::string not_yet = "unknown: \"" + a +
                              "\" cannot be trusted: it is not valid before "
                              "2025-12-29T10:20:00Z";
  struct Case {
    std::string name;
    std::string folder;
    bool pem;
    std::time_t this_update;
    std::time_t next_update;
    std::vector<std::string> first;
    std::vector<std::string> later;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"set aside, its next update past by the later part", folder, false,
       kNow - 7200, kNow + 3600, {"good"}, {"revoked", "good"}},
      {"set aside, served as PEM", folder, true,
       kNow - 7200, kNow + 3600, {"good"}, {"revoked", "good"}},
      {"held in memory, no temporary folder", missing, false,
       kNow - 7200, kNow + 3600, {"good"}, {"revoked", "good"}},
      {"not valid yet when read", folder, false,
       kNow + 3600, kNow + 86400, {not_yet}, {not_yet, not_yet}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestCert first = Leaf("one.test", {a});
    testing::TestCert revoked = Leaf("two.test", {a});
    testing::TestCert good = Leaf("three.test", {a});
    const RevocationSubject subjects[] = {SubjectOf(first), SubjectOf(revoked),
                                          SubjectOf(good)};
    const std::string list = testing::MakeCRL(ca_.get(), ca_key_.get(),
                                              {{revoked.get(), kNow - 3600}},
                                              c.this_update, c.next_update);
    testing::ScriptedHTTPClient client;
    client.Answer(200, c.pem ? PEM(list) : list);
    {
      KeptRevocationLists kept(c.folder);
      EXPECT_EQ(States(CheckRevocation(client, {&subjects[0]}, 4, Now(), kept)),
                c.first);
      EXPECT_EQ(States(CheckRevocation(client, {&subjects[1], &subjects[2]}, 4,
                                       Now() + std::chrono::hours(2), kept)),
                c.later);
    }
    EXPECT_EQ(client.requests.size(), 1u);
    // The run's end takes every file it set aside.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }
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
  testing::CRLSpec sha1;
  sha1.digest = "SHA1";
  const std::vector<Case> cases = {
      {"a delta list", delta,
       "it is a delta list, which holds only the changes to another"},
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
  // A list of CA certificates only is sound, but answers for no end
  // entity's certificate.
  testing::CRLSpec only_ca;
  only_ca.only_ca = true;
  Result<RevocationList> of_cas =
      RevocationList::Read(SecretString(testing::MakeCRL(
          ca_.get(), ca_key_.get(), {}, kNow - 60, kNow + 60, only_ca)));
  ASSERT_TRUE(of_cas) << of_cas.error().message();
  EXPECT_TRUE(of_cas->Verify(ca_.get(), Now()));
  Status covered = of_cas->Covers(
      SubjectOf(Leaf("a.test", {"http://crl.test/ca.crl"})).scope);
  ASSERT_FALSE(covered);
  EXPECT_EQ(covered.error().message(),
            "it holds only CA certificates, and the certificate is not a CA's");
  EXPECT_TRUE(of_cas->Covers(SubjectOf(SubCA("Sub CA", {"http://c/"})).scope));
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

const char* StateName(RevocationVerdict::State state) {
  switch (state) {
    case RevocationVerdict::State::kGood:
      return "good";
    case RevocationVerdict::State::kRevoked:
      return "revoked";
    case RevocationVerdict::State::kUnknown:
      break;
  }
  return "unknown";
}

// A list answers only for the certificates its scope takes in (RFC 5280,
// 6.3.3): the distribution point its issuing distribution point names must
// be one of the certificate's, and it must hold certificates of its kind.
// A current, well signed shard served at another shard's URL cannot tell.
TEST_F(RevocationTest, AListAnswersOnlyForTheCertificatesOfItsScope) {
  const std::string shard1 = "http://crl.test/shard-1.crl";
  const std::string shard2 = "http://crl.test/shard-2.crl";
  testing::TestCert leaf = Leaf("one.test", {shard1});
  testing::TestCert ca = SubCA("Served Sub CA", {shard1});
  testing::TestCert relative =
      LeafWithRelativePoint("two.test", shard1, "shard 1");
  const std::string beyond = "\"" + shard1 + "\" covers another scope: ";
  const std::string none =
      beyond +
      "its issuing distribution point names none of the certificate's "
      "distribution points";
  struct Case {
    std::string name;
    const testing::TestCert* cert;
    Scope scope;
    bool listed;
    const char* state;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the shard the certificate names",
       &leaf,
       {.uris = {shard1}},
       true,
       "revoked",
       ""},
      {"another shard at its URL",
       &leaf,
       {.uris = {shard2}},
       false,
       "unknown",
       none},
      {"another shard at its URL, listing the serial",
       &leaf,
       {.uris = {shard2}},
       true,
       "unknown",
       none},
      {"a list naming both shards",
       &leaf,
       {.uris = {shard2, shard1}},
       false,
       "good",
       ""},
      {"a name that differs only in case",
       &leaf,
       {.uris = {"http://CRL.test/shard-1.crl"}},
       false,
       "unknown",
       none},
      {"end entities only, of no point",
       &leaf,
       {.only_user = true},
       true,
       "revoked",
       ""},
      {"end entities only, and a CA's certificate",
       &ca,
       {.only_user = true},
       false,
       "unknown",
       beyond + "it holds only end entities' certificates, and the "
                "certificate is a CA's"},
      {"CAs only, and an end entity's certificate",
       &leaf,
       {.only_ca = true},
       false,
       "unknown",
       beyond + "it holds only CA certificates, and the certificate is not "
                "a CA's"},
      {"CAs only, and a CA's certificate",
       &ca,
       {.uris = {shard1}, .only_ca = true},
       true,
       "revoked",
       ""},
      {"a name relative to the issuer that resolves to the certificate's",
       &relative,
       {.relative = "shard 1"},
       true,
       "revoked",
       ""},
      {"the same name, written in full",
       &relative,
       {.relative = "shard 1", .directory = true},
       false,
       "good",
       ""},
      {"a name relative to the issuer of another shard",
       &relative,
       {.relative = "shard 2"},
       false,
       "unknown",
       none},
      {"a relative name, and a certificate naming a URL only",
       &leaf,
       {.relative = "shard 1"},
       false,
       "unknown",
       none},
      {"some reasons only",
       &leaf,
       {.uris = {shard1}, .some_reasons = true},
       false,
       "unknown",
       "\"" + shard1 +
           "\" cannot be trusted: it covers only some certificates or "
           "reasons of its issuer"},
      {"an indirect list",
       &leaf,
       {.uris = {shard1}, .indirect = true},
       false,
       "unknown",
       "\"" + shard1 +
           "\" cannot be trusted: it covers only some certificates or "
           "reasons of its issuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CRLSpec spec;
    spec.finish = IssuingPoint(c.scope);
    std::vector<std::pair<X509*, std::time_t>> revoked;
    if (c.listed) revoked.emplace_back(c.cert->get(), kNow - 3600);
    const RevocationVerdict verdict =
        VerdictOf(*c.cert, testing::MakeCRL(ca_.get(), ca_key_.get(), revoked,
                                            kNow - 7200, kNow + 86400, spec));
    EXPECT_STREQ(StateName(verdict.state), c.state);
    EXPECT_EQ(verdict.why, c.why);
  }
}

// What an entry's extensions say: removeFromCRL takes a certificate off
// (RFC 5280, 5.3.1); a certificate issuer changes whose serials follow
// (5.3.3), which a list that is not indirect cannot act on; a critical
// flag is a one-octet BOOLEAN, and a list that spells it otherwise is not
// DER and not read.
TEST_F(RevocationTest, EntriesAndExtensionsAreReadAsTheirEncodingSays) {
  const std::string url = "http://crl.test/r1.crl";
  testing::TestCert leaf = Leaf("one.test", {url});
  // An extension of a private arc that no reader understands, with a
  // value of its own.
  const auto unknown = [](bool critical) {
    return [critical](X509_CRL* crl) {
      std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(
          OBJ_txt2obj("1.3.6.1.4.1.32473.7.1", 1), &ASN1_OBJECT_free);
      std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)>
          value(ASN1_OCTET_STRING_new(), &ASN1_OCTET_STRING_free);
      Require(oid && value &&
                  ASN1_OCTET_STRING_set(
                      value.get(),
                      reinterpret_cast<const unsigned char*>("\x0c\x04shrd"),
                      6) == 1,
              "making an extension failed");
      X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(
          nullptr, oid.get(), critical ? 1 : 0, value.get());
      Require(extension != nullptr && X509_CRL_add_ext(crl, extension, -1) == 1,
              "adding an extension failed");
      X509_EXTENSION_free(extension);
    };
  };
  // Sets on `leaf`'s entry: the reason `code`, or a certificate issuer.
  const auto on_entry = [&](std::function<void(X509_REVOKED*)> change) {
    return [&leaf, change](X509_CRL* crl) {
      STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
      for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
        X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
        if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry),
                             X509_get0_serialNumber(leaf.get())) == 0) {
          change(entry);
        }
      }
    };
  };
  const auto reason = [](long code) {
    return [code](X509_REVOKED* entry) {
      std::unique_ptr<ASN1_ENUMERATED, decltype(&ASN1_ENUMERATED_free)> value(
          ASN1_ENUMERATED_new(), &ASN1_ENUMERATED_free);
      Require(value && ASN1_ENUMERATED_set(value.get(), code) == 1 &&
                  X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, value.get(),
                                            0, X509V3_ADD_REPLACE) == 1,
              "setting a reason failed");
    };
  };
  const auto issuer = [](bool critical) {
    return [critical](X509_REVOKED* entry) {
      std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
          GENERAL_NAMES_new(), &GENERAL_NAMES_free);
      X509_NAME* other = X509_NAME_new();
      X509_NAME_ENTRY* cn = CommonName("Another Issuing CA");
      Require(names && other && X509_NAME_add_entry(other, cn, -1, 0) == 1,
              "making a name failed");
      X509_NAME_ENTRY_free(cn);
      GENERAL_NAME* name = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(name, GEN_DIRNAME, other);
      sk_GENERAL_NAME_push(names.get(), name);
      Require(X509_REVOKED_add1_ext_i2d(entry, NID_certificate_issuer,
                                        names.get(), critical ? 1 : 0, 0) == 1,
              "adding a certificate issuer failed");
    };
  };
  const std::string read = "\"" + url + "\" cannot be read: ";
  struct Case {
    std::string name;
    std::function<void(X509_CRL*)> finish;
    // Bytes of the signed list to write otherwise, and how.
    std::string from, to;
    const char* state;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"taken off the list", on_entry(reason(8)), "", "", "good", ""},
      {"on hold", on_entry(reason(6)), "", "", "revoked", ""},
      {"a certificate issuer not marked critical", on_entry(issuer(false)), "",
       "", "unknown",
       read + "an entry names the issuer of the certificates from it on in "
              "an extension that is not critical"},
      {"a certificate issuer in a list that is not indirect",
       on_entry(issuer(true)), "", "", "unknown",
       read + "an entry names the issuer of the certificates from it on, "
              "which only an indirect list may"},
      {"an unknown extension, not critical", unknown(false), "", "", "revoked",
       ""},
      {"an unknown critical extension", unknown(true), "", "", "unknown",
       "\"" + url +
           "\" cannot be trusted: it has a critical extension that is not "
           "understood"},
      // The same, its flag spelled in two octets and its value one shorter,
      // so that every length around it stays.
      {"an unknown critical extension, its flag in two octets", unknown(true),
       std::string("\x01\x01\xff\x04\x06\x0c\x04shrd", 11),
       std::string("\x01\x02\xff\xff\x04\x05\x0c\x03shr", 11), "unknown",
       "\"" + url +
           "\" holds not a certificate revocation list: an extension's "
           "critical flag is not one octet, as DER writes a BOOLEAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CRLSpec spec;
    spec.finish = c.finish;
    std::string der =
        testing::MakeCRL(ca_.get(), ca_key_.get(), {{leaf.get(), kNow - 3600}},
                         kNow - 7200, kNow + 86400, spec);
    if (!c.from.empty()) der = Rewritten(der, c.from, c.to, ca_key_.get());
    const RevocationVerdict verdict = VerdictOf(leaf, der);
    EXPECT_STREQ(StateName(verdict.state), c.state);
    EXPECT_EQ(verdict.why, c.why);
  }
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
