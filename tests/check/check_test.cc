#include "check/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/names.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

using testing::CertDER;
using testing::CertPEM;
using testing::CertSpec;
using testing::EncryptedKeyPEM;
using testing::KeyDER;
using testing::KeyPEM;
using testing::kTestDay;
using testing::kTestHour;
using testing::MakeCert;
using testing::MakeECKey;
using testing::MakeRSAKey;
using testing::PKCS12DER;
using testing::TestCert;
using testing::TestKey;

// 2026-06-15 12:00:00 UTC: every certificate below is made relative to it.
constexpr std::time_t kNow = 1781524800;

Finding E(std::string code, std::string text) {
  return {Finding::Severity::kError, std::move(code), std::move(text)};
}
Finding W(std::string code, std::string text) {
  return {Finding::Severity::kWarning, std::move(code), std::move(text)};
}

// Findings as the tables compare them: each one's code, then its line.
std::string Listed(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& finding : findings) {
    text += "[" + finding.code + "] " + FindingLine(finding) + "\n";
  }
  return text;
}

// A root, an intermediate under it and a server certificate for
// portal.example.com under that, made once for all cases.
struct Pki {
  TestKey root_key = MakeECKey();
  TestKey int_key = MakeECKey();
  TestKey leaf_key = MakeECKey();
  TestKey other_key = MakeECKey();
  TestCert root;
  TestCert intermediate;
  TestCert leaf;

  Pki() {
    root = MakeCert(Root(), root_key.get(), nullptr, nullptr, kNow);
    intermediate = MakeCert(Intermediate("Test Intermediate"), int_key.get(),
                            root.get(), root_key.get(), kNow);
    leaf = Leaf(LeafSpec());
  }

  static CertSpec CA(std::string name, long not_before, long not_after) {
    CertSpec spec;
    spec.common_name = std::move(name);
    spec.not_before = not_before;
    spec.not_after = not_after;
    spec.ca = true;
    spec.extended_key_usage = "";
    return spec;
  }
  static CertSpec Root() {
    return CA("Test Root", -365 * kTestDay, 3650 * kTestDay);
  }
  static CertSpec Intermediate(std::string name) {
    return CA(std::move(name), -30 * kTestDay, 1000 * kTestDay);
  }
  static CertSpec Server(std::string name, std::vector<std::string> dns) {
    CertSpec spec;
    spec.common_name = std::move(name);
    spec.dns_names = std::move(dns);
    return spec;
  }
  static CertSpec LeafSpec() {
    return Server("portal.example.com",
                  {"portal.example.com", "www.example.com"});
  }
  // A server certificate under the intermediate.
  TestCert Leaf(const CertSpec& spec, EVP_PKEY* key = nullptr) const {
    return MakeCert(spec, key != nullptr ? key : leaf_key.get(),
                    intermediate.get(), int_key.get(), kNow);
  }
  std::string Chain() const {
    return CertPEM(leaf.get()) + CertPEM(intermediate.get());
  }
  std::string LeafKey() const { return KeyPEM(leaf_key.get()); }
};

const Pki& ThePki() {
  static const Pki pki;
  return pki;
}

// `spec` with dates that ended two days before now.
CertSpec Expired(CertSpec spec) {
  spec.not_before = -400 * kTestDay;
  spec.not_after = -2 * kTestDay;
  return spec;
}

enum class Store { kRoot, kRootAndIntermediate, kEmpty };

StorePtr MakeStore(Store kind) {
  const Pki& pki = ThePki();
  StorePtr store(X509_STORE_new());
  if (kind != Store::kEmpty) X509_STORE_add_cert(store.get(), pki.root.get());
  if (kind == Store::kRootAndIntermediate) {
    X509_STORE_add_cert(store.get(), pki.intermediate.get());
  }
  return store;
}

struct Case {
  std::string name;
  std::string cert;
  std::optional<std::string> key;
  std::vector<Finding> expected;
  std::string domain = "portal.example.com";
  Store store = Store::kRoot;
  // Trusted on this machine beside what `store` holds.
  std::vector<TestCert> also_trusted = {};
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputFile cert;
    cert.name = "cert.pem";
    cert.data = c.cert;
    InputFile key;
    key.name = "key.pem";
    key.data = c.key.value_or("");
    StorePtr store = MakeStore(c.store);
    for (const TestCert& trusted : c.also_trusted) {
      X509_STORE_add_cert(store.get(), trusted.get());
    }
    const std::vector<Finding> findings = CheckCertificateFiles(
        c.domain, cert, c.key ? &key : nullptr, store.get(),
        std::chrono::system_clock::from_time_t(kNow));
    EXPECT_EQ(Listed(findings), Listed(c.expected));
  }
}

const char kMissingIntermediate[] =
    "certificate 1 (portal.example.com) is issued by \"Test Intermediate\", "
    "which is neither in cert.pem nor trusted on this machine; add that "
    "intermediate certificate after it";

std::string UTF16(const std::string& text) {
  std::string wide = "\xff\xfe";
  for (const char c : text) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

TEST(CheckTest, CorrectChainHasNoFindings) {
  const Pki& pki = ThePki();
  const CertSpec wildcard = Pki::Server("*.example.com", {"*.example.com"});
  TestKey p384 = MakeECKey("P-384");
  TestKey rsa = MakeRSAKey(2048);
  CertSpec no_eku = Pki::LeafSpec();
  no_eku.extended_key_usage = "";
  RunCases({
      {"leaf and intermediate", pki.Chain(), pki.LeafKey(), {}},
      {"without a key", pki.Chain(), std::nullopt, {}},
      {"the key in its algorithm's own form",
       pki.Chain(),
       KeyPEM(pki.leaf_key.get(), true),
       {}},
      {"domain in capitals with a trailing dot",
       pki.Chain(),
       pki.LeafKey(),
       {},
       "PORTAL.Example.COM."},
      {"the second DNS name",
       pki.Chain(),
       pki.LeafKey(),
       {},
       "www.example.com"},
      {"wildcard",
       CertPEM(pki.Leaf(wildcard).get()) + CertPEM(pki.intermediate.get()),
       pki.LeafKey(),
       {}},
      {"P-384 key",
       CertPEM(pki.Leaf(Pki::LeafSpec(), p384.get()).get()) +
           CertPEM(pki.intermediate.get()),
       KeyPEM(p384.get()),
       {}},
      {"2048-bit RSA key",
       CertPEM(pki.Leaf(Pki::LeafSpec(), rsa.get()).get()) +
           CertPEM(pki.intermediate.get()),
       KeyPEM(rsa.get()),
       {}},
      {"no extended key usage",
       CertPEM(pki.Leaf(no_eku).get()) + CertPEM(pki.intermediate.get()),
       pki.LeafKey(),
       {}},
      {"intermediate also in this machine's store",
       pki.Chain(),
       pki.LeafKey(),
       {},
       "portal.example.com",
       Store::kRootAndIntermediate},
      {"text around the blocks and CRLF line ends",
       "Bag Attributes\r\n" + pki.Chain() + "\r\n",
       pki.LeafKey(),
       {}},
  });
}

TEST(CheckTest, Files) {
  const Pki& pki = ThePki();
  RunCases({
      {"empty certificate file",
       "",
       pki.LeafKey(),
       {E("file-empty",
          "cert.pem: the file is empty; save the certificate into it in PEM "
          "form")}},
      {"empty key file",
       pki.Chain(),
       "",
       {E("file-empty",
          "key.pem: the file is empty; save the private key into it in PEM "
          "form")}},
      {"UTF-16 certificate file",
       UTF16(pki.Chain()),
       pki.LeafKey(),
       {E("file-not-pem",
          "cert.pem: is UTF-16 text, not PEM; save it as ASCII: iconv -f "
          "UTF-16 -t UTF-8 cert.pem > new.pem, or in PowerShell: Get-Content "
          "cert.pem | Set-Content -Encoding ascii new.pem")}},
      {"DER certificate",
       CertDER(pki.leaf.get()),
       pki.LeafKey(),
       {E("file-not-pem",
          "cert.pem: is a DER (binary) certificate, not PEM; convert it: "
          "openssl x509 -inform DER -in cert.pem -out certificate.pem"),
        E("chain-incomplete", kMissingIntermediate)}},
      {"DER key",
       pki.Chain(),
       KeyDER(pki.leaf_key.get()),
       {E("file-not-pem",
          "key.pem: is a DER (binary) private key, not PEM; convert it: "
          "openssl pkey -inform DER -in key.pem -out private-key.pem")}},
      {"PKCS#12 bundle",
       PKCS12DER(pki.leaf.get(), pki.leaf_key.get(), "secret"),
       std::nullopt,
       {E("file-not-pem",
          "cert.pem: is a PKCS#12 bundle (.pfx/.p12), not PEM; extract the "
          "certificates with openssl pkcs12 -in cert.pem -nokeys -out "
          "certificate.pem and the key with openssl pkcs12 -in cert.pem "
          "-nocerts "
          "-nodes -out private-key.pem")}},
      {"not PEM",
       "portal.example.com certificate\n",
       pki.LeafKey(),
       {E("file-not-pem",
          "cert.pem: is not PEM (no -----BEGIN line) nor a known binary "
          "form; give the certificate in PEM form")}},
      {"encrypted key",
       pki.Chain(),
       EncryptedKeyPEM(pki.leaf_key.get(), "secret"),
       {E("key-encrypted",
          "key.pem: the private key is encrypted; ossimar never asks for a "
          "passphrase: decrypt it with openssl pkey -in key.pem -out "
          "key-decrypted.pem and keep that file private")}},
      {"files swapped",
       pki.LeafKey(),
       pki.Chain(),
       {E("files-swapped",
          "the files are swapped: cert.pem holds the private key and key.pem "
          "the certificate; give -cert key.pem -key cert.pem")}},
      {"a key file holding only certificates",
       pki.Chain(),
       pki.Chain(),
       {E("key-missing",
          "key.pem: holds certificates but no private key; give the private "
          "key file to -key")}},
      {"a broken PEM block",
       pki.Chain() + "-----BEGIN CERTIFICATE-----\nMIIB!!\n",
       pki.LeafKey(),
       {E("file-pem-broken",
          "cert.pem: a PEM block is broken (its Base64 text or its END "
          "line), and what follows it is not read; copy the file again from "
          "its source")}},
  });
}

TEST(CheckTest, ReadsFilesFromDisk) {
  testing::TempDir dir;
  const std::string pem = dir.Write("cert.pem", "text");
  const std::string missing = (dir.path() / "missing.pem").string();

  const InputFile read = ReadInputFile(pem);
  EXPECT_EQ(read.state, InputFile::State::kRead);
  EXPECT_EQ(read.data, "text");
  EXPECT_EQ(ReadInputFile(missing).state, InputFile::State::kMissing);
  EXPECT_EQ(ReadInputFile(dir.path().string()).state,
            InputFile::State::kDirectory);

  StorePtr store = MakeStore(Store::kRoot);
  const InputFile folder = ReadInputFile(dir.path().string());
  const InputFile absent = ReadInputFile(missing);
  const std::vector<Finding> findings =
      CheckCertificateFiles("portal.example.com", absent, &folder, store.get(),
                            std::chrono::system_clock::from_time_t(kNow));
  const std::vector<Finding> expected = {
      E("file-missing",
        missing + ": the file does not exist; check the path given to -cert"),
      E("file-directory",
        dir.path().string() +
            ": is a directory; give the path of the private key file to -key"),
  };
  EXPECT_EQ(findings, expected);
}

// A traditional EC key whose private number no longer fits its public
// point.
std::string DamagedECKey(EVP_PKEY* key) {
  std::string pem = KeyPEM(key, true);
  const std::string begin = "-----BEGIN EC PRIVATE KEY-----\n";
  // The private number starts at byte 7 of the DER, in the second Base64
  // group of four; changing one letter there changes it alone.
  const std::size_t at = begin.size() + 10;
  pem[at] = pem[at] == 'A' ? 'B' : 'A';
  return pem;
}

TEST(CheckTest, Key) {
  const Pki& pki = ThePki();
  RunCases({
      {"key of another certificate",
       pki.Chain(),
       KeyPEM(pki.other_key.get()),
       {E("key-mismatch",
          "key.pem: the private key belongs to no certificate in cert.pem; "
          "give the key made with the certificate's request, or the "
          "certificate issued for this key")}},
      {"damaged key values",
       pki.Chain(),
       DamagedECKey(pki.leaf_key.get()),
       {E("key-damaged",
          "key.pem: the private key is damaged (invalid private key); "
          "export it again from where it was made")}},
      {"damaged key block",
       pki.Chain(),
       "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n",
       {E("key-damaged",
          "key.pem: the private key is damaged (field missing); export it "
          "again from where it was made")}},
      {"two keys, the second one matching",
       pki.Chain(),
       KeyPEM(pki.other_key.get()) + pki.LeafKey(),
       {E("key-multiple",
          "key.pem: holds 2 private keys and only the first is used, which "
          "belongs to no certificate in cert.pem; private key 2 belongs to "
          "certificate 1 (portal.example.com): keep only that key in "
          "key.pem")}},
  });
}

TEST(CheckTest, Order) {
  const Pki& pki = ThePki();
  const TestKey int2_key = MakeECKey();
  const TestCert int2 =
      MakeCert(Pki::Intermediate("Test Intermediate 2"), int2_key.get(),
               pki.intermediate.get(), pki.int_key.get(), kNow);
  const TestCert deep_leaf = MakeCert(Pki::LeafSpec(), pki.leaf_key.get(),
                                      int2.get(), int2_key.get(), kNow);
  const TestCert stranger =
      MakeCert(Pki::Intermediate("Other Intermediate"), pki.other_key.get(),
               pki.root.get(), pki.root_key.get(), kNow);
  const std::string leaf = CertPEM(pki.leaf.get());
  const std::string intermediate = CertPEM(pki.intermediate.get());
  // The intermediate's name and key in an expired certificate, and in one
  // signed by another root, as CAs hand out for older clients.
  const TestCert expired_intermediate =
      MakeCert(Expired(Pki::Intermediate("Test Intermediate")),
               pki.int_key.get(), pki.root.get(), pki.root_key.get(), kNow);
  const TestKey other_root_key = MakeECKey();
  const TestCert other_root =
      MakeCert(Pki::CA("Other Root", -365 * kTestDay, 3650 * kTestDay),
               other_root_key.get(), nullptr, nullptr, kNow);
  const TestCert cross_signed =
      MakeCert(Pki::Intermediate("Test Intermediate"), pki.int_key.get(),
               other_root.get(), other_root_key.get(), kNow);
  RunCases({
      {"leaf after its intermediate",
       intermediate + leaf,
       pki.LeafKey(),
       {E("chain-order",
          "certificate 2 (portal.example.com) matches the private key but is "
          "not first; put it first in cert.pem")}},
      {"leaf after its intermediate, without a key",
       intermediate + leaf,
       std::nullopt,
       {E("chain-order",
          "certificate 2 (portal.example.com) is the server certificate but "
          "certificate 1 (Test Intermediate) comes before it; put "
          "certificate 2 (portal.example.com) first in cert.pem")}},
      {"intermediates out of order",
       CertPEM(deep_leaf.get()) + intermediate + CertPEM(int2.get()),
       pki.LeafKey(),
       {W("chain-order",
          "the certificates in cert.pem are out of order; put them in the "
          "order of the chain, each followed by its issuer: 1, 3, 2")}},
      {"intermediates in order",
       CertPEM(deep_leaf.get()) + CertPEM(int2.get()) + intermediate,
       pki.LeafKey(),
       {}},
      {"a copy",
       leaf + intermediate + intermediate,
       pki.LeafKey(),
       {W("cert-duplicate",
          "certificate 3 is a copy of certificate 2; remove it from "
          "cert.pem")}},
      {"a certificate of no chain",
       leaf + intermediate + CertPEM(stranger.get()),
       pki.LeafKey(),
       {W("cert-unused",
          "certificate 3 (Other Intermediate) is not part of the chain of "
          "certificate 1 (portal.example.com); remove it from cert.pem")}},
      {"an expired copy of the intermediate before the current one",
       leaf + CertPEM(expired_intermediate.get()) + intermediate,
       pki.LeafKey(),
       {W("cert-superseded",
          "certificate 2 (Test Intermediate) expired on 2026-06-13 12:00 "
          "UTC, and certificate 3 (Test Intermediate), with the same name "
          "and key, takes its place in the chain; remove certificate 2 from "
          "cert.pem")}},
      {"the intermediate also signed by another root",
       leaf + intermediate + CertPEM(cross_signed.get()),
       pki.LeafKey(),
       {}},
      {"the root included",
       pki.Chain() + CertPEM(pki.root.get()),
       pki.LeafKey(),
       {W("root-included",
          "certificate 3 (Test Root) is a root; clients use their own copy "
          "of a root, so servers need not send it: remove it from "
          "cert.pem")}},
  });
}

TEST(CheckTest, Names) {
  const Pki& pki = ThePki();
  const auto chain_for = [&](CertSpec spec) {
    return CertPEM(pki.Leaf(spec).get()) + CertPEM(pki.intermediate.get());
  };
  const std::string wildcard =
      chain_for(Pki::Server("*.example.com", {"*.example.com"}));
  RunCases({
      {"another domain",
       pki.Chain(),
       pki.LeafKey(),
       {E("name-mismatch",
          "certificate 1 (portal.example.com) does not cover "
          "other.example.com (its DNS names: portal.example.com, "
          "www.example.com): get a certificate with other.example.com "
          "among its DNS names (subjectAltName)")},
       "other.example.com"},
      {"only the Common Name",
       chain_for(Pki::Server("portal.example.com", {})),
       pki.LeafKey(),
       {E("name-mismatch",
          "certificate 1 (portal.example.com) does not cover "
          "portal.example.com (it has no DNS names in its subjectAltName); "
          "only its Common Name matches, and browsers ignore the Common "
          "Name: get a certificate with portal.example.com among its DNS "
          "names (subjectAltName)")}},
      {"a partial wildcard",
       chain_for(Pki::Server("p*.example.com", {"p*.example.com"})),
       pki.LeafKey(),
       {E("name-mismatch",
          "certificate 1 (p*.example.com) does not cover portal.example.com "
          "(its DNS names: p*.example.com); only the partial wildcard "
          "p*.example.com would match, and browsers refuse partial "
          "wildcards: get a certificate with portal.example.com among its "
          "DNS names (subjectAltName)")}},
      {"a wildcard and the bare domain",
       wildcard,
       pki.LeafKey(),
       {E("name-mismatch",
          "certificate 1 (*.example.com) does not cover example.com (its DNS "
          "names: *.example.com); *.example.com covers the names below "
          "example.com, not example.com itself: get a certificate with "
          "example.com among its DNS names (subjectAltName)")},
       "example.com"},
      {"a wildcard and two labels",
       wildcard,
       pki.LeafKey(),
       {E("name-mismatch",
          "certificate 1 (*.example.com) does not cover a.portal.example.com "
          "(its DNS names: *.example.com); *.example.com covers one label "
          "only: get a certificate with a.portal.example.com among its DNS "
          "names (subjectAltName)")},
       "a.portal.example.com"},
      {"a domain that is not ASCII",
       pki.Chain(),
       pki.LeafKey(),
       {E("name-idn",
          "the domain \"b\xc3\xbc"
          "cher.example.com\" is not ASCII; give -cname "
          "xn--bcher-kva.example.com, its A-label (IDNA) form, as DNS and "
          "certificates hold it")},
       "b\xc3\xbc"
       "cher.example.com"},
      {"a domain that is not ASCII, in capitals",
       pki.Chain(),
       pki.LeafKey(),
       {E("name-idn",
          "the domain \"B\xc3\x9c"
          "CHER.Example.com\" is not ASCII; give -cname "
          "xn--bcher-kva.example.com, its A-label (IDNA) form, as DNS and "
          "certificates hold it")},
       "B\xc3\x9c"
       "CHER.Example.com"},
  });
}

TEST(CheckTest, Dates) {
  const Pki& pki = ThePki();
  const auto chain_for = [&](long not_before, long not_after) {
    CertSpec spec = Pki::LeafSpec();
    spec.not_before = not_before;
    spec.not_after = not_after;
    return CertPEM(pki.Leaf(spec).get()) + CertPEM(pki.intermediate.get());
  };
  // The intermediate's name and key, but an old certificate for them.
  CertSpec old_spec = Pki::Intermediate("Test Intermediate");
  old_spec.not_before = -400 * kTestDay;
  old_spec.not_after = -2 * kTestDay;
  const TestCert old_intermediate = MakeCert(
      old_spec, pki.int_key.get(), pki.root.get(), pki.root_key.get(), kNow);
  // The root's name and key with other dates: the chain ends there when
  // this machine trusts it alone.
  const auto root_for = [&](const CertSpec& spec) {
    return MakeCert(spec, pki.root_key.get(), nullptr, nullptr, kNow);
  };
  const TestCert expired_root = root_for(Expired(Pki::Root()));
  RunCases({
      {"expired",
       chain_for(-90 * kTestDay, -kTestDay),
       pki.LeafKey(),
       {E("cert-expired",
          "certificate 1 (portal.example.com) expired on 2026-06-14 12:00 "
          "UTC; renew it")}},
      {"not yet valid",
       chain_for(2 * kTestDay, 90 * kTestDay),
       pki.LeafKey(),
       {E("cert-not-yet-valid",
          "certificate 1 (portal.example.com) is not valid before "
          "2026-06-17 12:00 UTC; browsers refuse it until then (or check "
          "this machine's clock)")}},
      {"valid in two hours",
       chain_for(2 * kTestHour, 90 * kTestDay),
       pki.LeafKey(),
       {W("cert-not-yet-valid",
          "certificate 1 (portal.example.com) becomes valid on 2026-06-15 "
          "14:00 UTC, in less than a day; browsers refuse it until then")}},
      {"expires in ten days",
       chain_for(-80 * kTestDay, 10 * kTestDay),
       pki.LeafKey(),
       {W("cert-expiring",
          "certificate 1 (portal.example.com) expires on 2026-06-25 12:00 "
          "UTC, in 10 days; renew it soon")}},
      {"expires in 31 days",
       chain_for(-80 * kTestDay, 31 * kTestDay),
       pki.LeafKey(),
       {}},
      {"expired intermediate",
       CertPEM(pki.leaf.get()) + CertPEM(old_intermediate.get()),
       pki.LeafKey(),
       {E("cert-expired",
          "certificate 2 (Test Intermediate) expired on 2026-06-13 12:00 UTC; "
          "get the CA's current intermediate certificate")}},
      {"expired root of this machine's store",
       pki.Chain(),
       pki.LeafKey(),
       {E("cert-expired",
          "the root \"Test Root\" of this machine's store expired on "
          "2026-06-13 12:00 UTC; get the CA's chain to its current root")},
       "portal.example.com",
       Store::kEmpty,
       {root_for(Expired(Pki::Root()))}},
      {"root of this machine's store not yet valid",
       pki.Chain(),
       pki.LeafKey(),
       {E("cert-not-yet-valid",
          "the root \"Test Root\" of this machine's store is not valid "
          "before 2026-06-17 12:00 UTC; browsers refuse it until then (or "
          "check this machine's clock)")},
       "portal.example.com",
       Store::kEmpty,
       {root_for(Pki::CA("Test Root", 2 * kTestDay, 3650 * kTestDay))}},
      {"root of this machine's store expires in ten days",
       pki.Chain(),
       pki.LeafKey(),
       {W("cert-expiring",
          "the root \"Test Root\" of this machine's store expires on "
          "2026-06-25 12:00 UTC, in 10 days; get the CA's chain to its "
          "current root soon")},
       "portal.example.com",
       Store::kEmpty,
       {root_for(Pki::CA("Test Root", -3000 * kTestDay, 10 * kTestDay))}},
      {"expired root sent in the file",
       pki.Chain() + CertPEM(expired_root.get()),
       pki.LeafKey(),
       {W("root-included",
          "certificate 3 (Test Root) is a root; clients use their own copy "
          "of a root, so servers need not send it: remove it from cert.pem"),
        E("cert-expired",
          "the root certificate 3 (Test Root) expired on 2026-06-13 12:00 "
          "UTC; get the CA's chain to its current root")},
       "portal.example.com",
       Store::kEmpty,
       {expired_root}},
  });
}

TEST(CheckTest, Chain) {
  const Pki& pki = ThePki();
  // An intermediate with the real one's name but another key, and a leaf
  // without key identifiers, so that only the signature tells them apart.
  CertSpec bare_intermediate = Pki::Intermediate("Test Intermediate");
  bare_intermediate.key_identifiers = false;
  const TestCert impostor = MakeCert(bare_intermediate, pki.other_key.get(),
                                     pki.root.get(), pki.root_key.get(), kNow);
  CertSpec bare_leaf = Pki::LeafSpec();
  bare_leaf.key_identifiers = false;
  const std::string leaf = CertPEM(pki.leaf.get());
  // The intermediate issued again: the same name and key, another
  // certificate.
  const TestCert reissued =
      MakeCert(Pki::Intermediate("Test Intermediate"), pki.int_key.get(),
               pki.root.get(), pki.root_key.get(), kNow);
  // Intermediates under the root that may not issue the leaf, each with a
  // leaf for the same key.
  const TestKey limited_key = MakeECKey();
  const auto under_root = [&](const CertSpec& spec) {
    return MakeCert(spec, limited_key.get(), pki.root.get(), pki.root_key.get(),
                    kNow);
  };
  const auto chain_under = [&](const TestCert& issuer) {
    return CertPEM(MakeCert(Pki::LeafSpec(), pki.leaf_key.get(), issuer.get(),
                            limited_key.get(), kNow)
                       .get()) +
           CertPEM(issuer.get());
  };
  CertSpec excluding = Pki::Intermediate("Constrained Intermediate");
  excluding.name_constraints = "excluded;DNS:example.com";
  CertSpec permitting = Pki::Intermediate("Constrained Intermediate");
  permitting.name_constraints = "permitted;DNS:example.org";
  const std::string forbidden =
      "the name constraints of certificate 2 (Constrained Intermediate) "
      "forbid the names of certificate 1 (portal.example.com), so clients "
      "refuse it; the CA must issue it from an intermediate whose name "
      "constraints permit them";
  CertSpec no_intermediates = Pki::Intermediate("Short Intermediate");
  no_intermediates.path_length = 0;
  const TestCert short_intermediate = under_root(no_intermediates);
  const TestKey int2_key = MakeECKey();
  const TestCert int2 =
      MakeCert(Pki::Intermediate("Test Intermediate 2"), int2_key.get(),
               short_intermediate.get(), limited_key.get(), kNow);
  const std::string too_long =
      CertPEM(MakeCert(Pki::LeafSpec(), pki.leaf_key.get(), int2.get(),
                       int2_key.get(), kNow)
                  .get()) +
      CertPEM(int2.get()) + CertPEM(short_intermediate.get());
  RunCases({
      {"missing intermediate",
       leaf,
       pki.LeafKey(),
       {E("chain-incomplete", kMissingIntermediate)}},
      {"missing intermediate that this machine holds",
       leaf,
       pki.LeafKey(),
       {E("chain-incomplete",
          "cert.pem lacks the intermediate certificate \"Test "
          "Intermediate\" that issued certificate 1 (portal.example.com); "
          "this machine has it, other clients may not: add it to cert.pem "
          "after the certificate it issued")},
       "portal.example.com",
       Store::kRootAndIntermediate},
      {"root not trusted here, and sent",
       pki.Chain() + CertPEM(pki.root.get()),
       pki.LeafKey(),
       {W("root-included",
          "certificate 3 (Test Root) is a root; clients use their own copy "
          "of a root, so servers need not send it: remove it from cert.pem"),
        W("chain-untrusted",
          "certificate 3 (Test Root) is a root that is not trusted on this "
          "machine; clients that do not trust it refuse the chain")},
       "portal.example.com",
       Store::kEmpty},
      {"root not trusted here, and not sent",
       pki.Chain(),
       pki.LeafKey(),
       {E("chain-incomplete",
          "certificate 2 (Test Intermediate) is issued by \"Test Root\", "
          "which is neither in cert.pem nor trusted on this machine; add "
          "that intermediate certificate after it")},
       "portal.example.com",
       Store::kEmpty},
      {"signature of another key",
       CertPEM(pki.Leaf(bare_leaf).get()) + CertPEM(impostor.get()),
       pki.LeafKey(),
       {E("chain-signature",
          "the signature of certificate 1 (portal.example.com) does not "
          "verify with the key of certificate 2 (Test Intermediate), which "
          "only bears its issuer's name; add the intermediate that really "
          "issued it")}},
      {"this machine holds a reissue of the intermediate",
       pki.Chain(),
       pki.LeafKey(),
       {},
       "portal.example.com",
       Store::kRoot,
       {reissued}},
      {"a name the intermediate excludes",
       chain_under(under_root(excluding)),
       pki.LeafKey(),
       {E("chain-name-constraints", forbidden)}},
      {"a name the intermediate does not permit",
       chain_under(under_root(permitting)),
       pki.LeafKey(),
       {E("chain-name-constraints", forbidden)}},
      {"an issuer that is not a CA",
       chain_under(under_root(Pki::Server("Server Not CA", {}))),
       pki.LeafKey(),
       {E("chain-issuer-not-ca",
          "certificate 2 (Server Not CA) issued certificate 1 "
          "(portal.example.com) but is not marked as a CA (basicConstraints "
          "CA:TRUE), so clients refuse the chain; the CA must issue it from "
          "an intermediate certificate that is a CA")}},
      {"a chain longer than the intermediate allows",
       too_long,
       pki.LeafKey(),
       {E("chain-path-length",
          "certificate 3 (Short Intermediate) allows no intermediate below "
          "it (pathLenConstraint 0), but the chain has 1 below it, so "
          "clients refuse the chain; the CA must issue the certificate along "
          "a chain that its constraints allow")}},
  });
}

// A key of a type that needs no parameters ("ED25519", "ED448").
TestKey MakeKey(const char* type) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return TestKey(key, &EVP_PKEY_free);
}

// A 2048-bit DSA key, as ssh-keygen and old tools still make them.
TestKey MakeDSAKey() {
  using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  Context parameter_context(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr),
                            &EVP_PKEY_CTX_free);
  EVP_PKEY* parameters = nullptr;
  if (!parameter_context ||
      EVP_PKEY_paramgen_init(parameter_context.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(parameter_context.get(), 2048) != 1 ||
      EVP_PKEY_paramgen(parameter_context.get(), &parameters) != 1) {
    throw std::runtime_error("DSA parameter generation failed");
  }
  const TestKey held_parameters(parameters, &EVP_PKEY_free);
  Context key_context(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr),
                      &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!key_context || EVP_PKEY_keygen_init(key_context.get()) != 1 ||
      EVP_PKEY_keygen(key_context.get(), &key) != 1) {
    throw std::runtime_error("DSA key generation failed");
  }
  return TestKey(key, &EVP_PKEY_free);
}

TEST(CheckTest, StrengthAndPurpose) {
  const Pki& pki = ThePki();
  const TestKey rsa1024 = MakeRSAKey(1024);
  const TestKey k1 = MakeECKey("secp256k1");
  const auto chain_for = [&](const CertSpec& spec, EVP_PKEY* key) {
    return CertPEM(pki.Leaf(spec, key).get()) + CertPEM(pki.intermediate.get());
  };
  CertSpec sha1 = Pki::LeafSpec();
  sha1.digest = "SHA1";
  CertSpec client = Pki::LeafSpec();
  client.extended_key_usage = "clientAuth";
  CertSpec ca = Pki::LeafSpec();
  ca.ca = true;
  CertSpec server_and_client = Pki::LeafSpec();
  server_and_client.extended_key_usage = "serverAuth,clientAuth";
  const TestKey ed25519 = MakeKey("ED25519");
  const TestKey ed448 = MakeKey("ED448");
  const TestKey dsa = MakeDSAKey();
  const auto other_type = [](const char* type) {
    return std::string("certificate 1 (portal.example.com) has ") + type +
           " key; browsers and public CAs take RSA and ECDSA keys only: make "
           "a new key and certificate";
  };
  RunCases({
      {"1024-bit RSA",
       chain_for(Pki::LeafSpec(), rsa1024.get()),
       KeyPEM(rsa1024.get()),
       {E("key-weak",
          "certificate 1 (portal.example.com) has a 1024-bit RSA key; "
          "browsers need 2048 bits at least: make a new key and "
          "certificate")}},
      {"secp256k1",
       chain_for(Pki::LeafSpec(), k1.get()),
       KeyPEM(k1.get()),
       {E("key-type",
          "certificate 1 (portal.example.com) has an EC key on the curve "
          "secp256k1; browsers accept P-256, P-384 and P-521 only: make a "
          "new key and certificate")}},
      {"SHA-1",
       chain_for(sha1, nullptr),
       pki.LeafKey(),
       {E("signature-weak",
          "certificate 1 (portal.example.com) is signed with SHA-1, which "
          "browsers refuse; have it reissued with SHA-256")}},
      {"client only",
       chain_for(client, nullptr),
       pki.LeafKey(),
       {E("cert-purpose",
          "certificate 1 (portal.example.com) has an extended key usage "
          "without serverAuth, so browsers refuse it for a web server; get a "
          "certificate for TLS web servers")}},
      {"server and client",
       chain_for(server_and_client, nullptr),
       pki.LeafKey(),
       {}},
      {"Ed25519",
       chain_for(Pki::LeafSpec(), ed25519.get()),
       KeyPEM(ed25519.get()),
       {E("key-type", other_type("an Ed25519"))}},
      {"Ed448",
       chain_for(Pki::LeafSpec(), ed448.get()),
       KeyPEM(ed448.get()),
       {E("key-type", other_type("an Ed448"))}},
      {"DSA",
       chain_for(Pki::LeafSpec(), dsa.get()),
       KeyPEM(dsa.get()),
       {E("key-type", other_type("a DSA"))}},
      {"leaf is a CA",
       chain_for(ca, nullptr),
       pki.LeafKey(),
       {E("cert-is-ca",
          "certificate 1 (portal.example.com) is a CA certificate "
          "(basicConstraints CA:TRUE), which browsers refuse as a server's "
          "certificate; get a server (end-entity) certificate")}},
  });
}

TEST(CheckNamesTest, BrowserRules) {
  struct NameCase {
    const char* pattern;
    const char* domain;
    bool covers;
  };
  const NameCase cases[] = {
      {"portal.example.com", "portal.example.com", true},
      {"Portal.Example.com", "portal.example.com", true},
      {"*.example.com", "portal.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.portal.example.com", false},
      {"*.com", "example.com", false},
      {"p*.example.com", "portal.example.com", false},
      {"portal.*.com", "portal.example.com", false},
      {"*.example.com", ".example.com", false},
      {"", "", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.domain);
    EXPECT_EQ(DNSNameCovers(c.pattern, c.domain), c.covers);
  }
  EXPECT_EQ(NormalizeDomain("Portal.Example.COM."), "portal.example.com");
  EXPECT_EQ(NormalizeDomain("portal.example.com.."), "portal.example.com.");
  EXPECT_TRUE(PartialWildcardCovers("p*.example.com", "portal.example.com"));
  EXPECT_TRUE(PartialWildcardCovers("*l.example.com", "portal.example.com"));
  EXPECT_FALSE(PartialWildcardCovers("x*.example.com", "portal.example.com"));
  EXPECT_FALSE(PartialWildcardCovers("*.example.com", "portal.example.com"));
}

}  // namespace
}  // namespace ossimar
