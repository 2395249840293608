// Runs the built program's check sub-command on certificate files made for
// the moment of the run, with this machine's trust store replaced by a
// bundle through SSL_CERT_FILE, and checks exactly what a user would see.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertPEM;
using testing::CertSpec;
using testing::KeyPEM;
using testing::kTestDay;
using testing::kTestHour;
using testing::MakeCert;
using testing::MakeECKey;
using testing::TempDir;
using testing::TestCert;
using testing::TestKey;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

// Runs the program with `args` and SSL_CERT_FILE set to `trust_file`,
// standard input from /dev/null and both output streams into files.
Outcome RunProgram(const std::vector<std::string>& args,
                   const std::string& trust_file, const TempDir& dir) {
  const std::string out_path = (dir.path() / "stdout").string();
  const std::string err_path = (dir.path() / "stderr").string();
  std::vector<std::string> argv_text = {OSSIMAR_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      _exit(127);
    }
    setenv("SSL_CERT_FILE", trust_file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  int wait_status = 0;
  if (pid > 0 && waitpid(pid, &wait_status, 0) == pid &&
      WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  }
  outcome.out = ReadAll(out_path);
  outcome.err = ReadAll(err_path);
  return outcome;
}

// A date as the program prints it.
std::string DateText(const ASN1_TIME* time) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &parts), 1);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

CertSpec CA(std::string name) {
  CertSpec spec;
  spec.common_name = std::move(name);
  spec.not_before = -30 * kTestDay;
  spec.not_after = 1000 * kTestDay;
  spec.ca = true;
  spec.extended_key_usage = "";
  return spec;
}

CertSpec Server(std::string name, std::vector<std::string> dns) {
  CertSpec spec;
  spec.common_name = std::move(name);
  spec.dns_names = std::move(dns);
  return spec;
}

const char kCheckListing[] =
    "Usage of check:\n"
    "  -cert string\n"
    "    \tcertificate file to check\n"
    "  -cname string\n"
    "    \thostname to be used as cname\n"
    "  -json\n"
    "    \tprint the findings as one line of JSON\n"
    "  -key string\n"
    "    \tkey file to check\n";

const char kFixErrors[] = ": fix the errors before setting the certificate\n\n";

struct BinaryCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err = "";
  // SSL_CERT_FILE: the root alone unless a case says otherwise.
  std::string trust = "";
};

TEST(CheckBinaryTest, Outcomes) {
  TempDir dir;
  const std::time_t now = std::time(nullptr);
  const TestKey root_key = MakeECKey();
  const TestKey int_key = MakeECKey();
  const TestKey leaf_key = MakeECKey();
  const TestKey other_key = MakeECKey();
  const TestCert root =
      MakeCert(CA("Test Root"), root_key.get(), nullptr, nullptr, now);
  const TestCert intermediate = MakeCert(CA("Test Intermediate"), int_key.get(),
                                         root.get(), root_key.get(), now);
  const auto issue = [&](const CertSpec& spec) {
    return MakeCert(spec, leaf_key.get(), intermediate.get(), int_key.get(),
                    now);
  };
  const CertSpec portal =
      Server("portal.example.com", {"portal.example.com", "www.example.com"});
  const TestCert leaf = issue(portal);
  const TestCert wildcard = issue(Server("*.example.com", {"*.example.com"}));
  CertSpec soon_spec = portal;
  soon_spec.not_before = -80 * kTestDay;
  soon_spec.not_after = 10 * kTestDay + kTestHour;
  const TestCert soon = issue(soon_spec);
  CertSpec expired_spec = portal;
  expired_spec.not_before = -90 * kTestDay;
  expired_spec.not_after = -kTestDay;
  const TestCert expired = issue(expired_spec);
  CertSpec sha1_spec = portal;
  sha1_spec.digest = "SHA1";
  const TestCert sha1 = issue(sha1_spec);

  const std::string int_pem = CertPEM(intermediate.get());
  const std::string chain =
      dir.Write("chain.pem", CertPEM(leaf.get()) + int_pem);
  const std::string leaf_only = dir.Write("leaf.pem", CertPEM(leaf.get()));
  const std::string key = dir.Write("key.pem", KeyPEM(leaf_key.get()));
  const std::string other_key_file =
      dir.Write("other.key", KeyPEM(other_key.get()));
  const std::string root_bundle = dir.Write("roots.pem", CertPEM(root.get()));
  const std::string root_and_int =
      dir.Write("roots-and-intermediate.pem", CertPEM(root.get()) + int_pem);
  const TestCert other_root =
      MakeCert(CA("Other Root"), other_key.get(), nullptr, nullptr, now);
  const std::string other_roots =
      dir.Write("other-roots.pem", CertPEM(other_root.get()));
  const std::string missing = (dir.path() / "missing.pem").string();
  const auto chain_file = [&](const std::string& name, const TestCert& cert) {
    return dir.Write(name, CertPEM(cert.get()) + int_pem);
  };
  const std::string wildcard_chain = chain_file("wildcard.pem", wildcard);
  const std::string soon_chain = chain_file("soon.pem", soon);
  const std::string expired_chain = chain_file("expired.pem", expired);
  const std::string sha1_chain = chain_file("sha1.pem", sha1);
  const std::string with_root = dir.Write(
      "with-root.pem", CertPEM(leaf.get()) + int_pem + CertPEM(root.get()));
  const std::string reversed =
      dir.Write("reversed.pem", int_pem + CertPEM(leaf.get()));

  const std::string portal_label = "certificate 1 (portal.example.com)";
  const std::string ok =
      "No problems found: the certificate can be set for portal.example.com.\n";
  const BinaryCase cases[] = {
      {"help", {"check", "-h"}, 0, "", kCheckListing},
      {"undefined option",
       {"check", "-x"},
       2,
       "",
       std::string("flag provided but not defined: -x\n") + kCheckListing},
      {"no options", {"check"}, 1, "cname is required\n\n"},
      {"correct full chain",
       {"check", "-cname", "portal.example.com", "-cert", chain, "-key", key},
       0,
       ok},
      {"correct wildcard",
       {"check", "-cname", "portal.example.com", "-cert", wildcard_chain,
        "-key", key},
       0,
       ok},
      {"intermediate also in this machine's store",
       {"check", "-cname", "portal.example.com", "-cert", chain, "-key", key},
       0,
       ok,
       "",
       root_and_int},
      {"1. files: missing certificate file",
       {"check", "-cname", "portal.example.com", "-cert", missing, "-key", key},
       1,
       "error: " + missing +
           ": the file does not exist; check the path given to -cert\n"
           "1 error, 0 warnings" +
           kFixErrors},
      {"1. files: swapped",
       {"check", "-cname", "portal.example.com", "-cert", key, "-key", chain},
       1,
       "error: the files are swapped: " + key + " holds the private key and " +
           chain + " the certificate; give -cert " + chain + " -key " + key +
           "\n1 error, 0 warnings" + kFixErrors},
      {"2. key of another certificate",
       {"check", "-cname", "portal.example.com", "-cert", chain, "-key",
        other_key_file},
       1,
       "error: " + other_key_file +
           ": the private key belongs to no certificate in " + chain +
           "; give the key made with the certificate's request, or the "
           "certificate issued for this key\n1 error, 0 warnings" +
           kFixErrors},
      {"3. order: leaf not first",
       {"check", "-cname", "portal.example.com", "-cert", reversed, "-key",
        key},
       1,
       "error: certificate 2 (portal.example.com) matches the private key "
       "but is not first; put it first in " +
           reversed + "\n1 error, 0 warnings" + kFixErrors},
      {"3. order: root included, a warning",
       {"check", "-cname", "portal.example.com", "-cert", with_root, "-key",
        key},
       0,
       "warning: certificate 3 (Test Root) is a root; clients use their own "
       "copy of a root, so servers need not send it: remove it from " +
           with_root +
           "\nNo errors, 1 warning: the certificate can be set for "
           "portal.example.com.\n"},
      {"4. names: another domain",
       {"check", "-cname", "other.example.com", "-cert", chain, "-key", key},
       1,
       "error: " + portal_label +
           " does not cover other.example.com (its DNS names: "
           "portal.example.com, www.example.com): get a certificate with "
           "other.example.com among its DNS names (subjectAltName)\n"
           "1 error, 0 warnings" +
           kFixErrors},
      {"5. dates: expiring soon, a warning",
       {"check", "-cname", "portal.example.com.", "-cert", soon_chain, "-key",
        key},
       0,
       "warning: " + portal_label + " expires on " +
           DateText(X509_get0_notAfter(soon.get())) +
           ", in 10 days; renew it soon\nNo errors, 1 warning: the "
           "certificate can be set for portal.example.com.\n"},
      {"5. dates: expired",
       {"check", "-cname", "portal.example.com", "-cert", expired_chain, "-key",
        key},
       1,
       "error: " + portal_label + " expired on " +
           DateText(X509_get0_notAfter(expired.get())) +
           "; renew it\n1 error, 0 warnings" + kFixErrors},
      {"6. chain: missing intermediate",
       {"check", "-cname", "portal.example.com", "-cert", leaf_only, "-key",
        key},
       1,
       "error: " + portal_label +
           " is issued by \"Test Intermediate\", which is neither in " +
           leaf_only +
           " nor trusted on this machine; add that intermediate certificate "
           "after it\n1 error, 0 warnings" +
           kFixErrors},
      {"6. chain: missing intermediate that this machine holds",
       {"check", "-cname", "portal.example.com", "-cert", leaf_only, "-key",
        key},
       1,
       "error: " + leaf_only +
           " lacks the intermediate certificate \"Test Intermediate\" that "
           "issued " +
           portal_label +
           "; this machine has it, other clients may not: add it to " +
           leaf_only + " after the certificate it issued\n1 error, 0 warnings" +
           kFixErrors,
       "",
       root_and_int},
      {"6. chain: root not trusted on this machine",
       {"check", "-cname", "portal.example.com", "-cert", with_root, "-key",
        key},
       0,
       "warning: certificate 3 (Test Root) is a root; clients use their own "
       "copy of a root, so servers need not send it: remove it from " +
           with_root +
           "\nwarning: certificate 3 (Test Root) is a root that is not "
           "trusted on this machine; clients that do not trust it refuse the "
           "chain\nNo errors, 2 warnings: the certificate can be set for "
           "portal.example.com.\n",
       "",
       other_roots},
      {"7. strength: SHA-1",
       {"check", "-cname", "portal.example.com", "-cert", sha1_chain, "-key",
        key},
       1,
       "error: " + portal_label +
           " is signed with SHA-1, which browsers refuse; have it reissued "
           "with SHA-256\n1 error, 0 warnings" +
           kFixErrors},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        RunProgram(c.args, c.trust.empty() ? root_bundle : c.trust, dir);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

using Json = nlohmann::ordered_json;

Json Finding(const char* severity, const char* code, std::string message) {
  return Json{{"severity", severity}, {"code", code}, {"message", message}};
}

struct JsonCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  // The one line expected on standard output, keys in their order.
  Json line;
};

TEST(CheckBinaryTest, JsonLine) {
  TempDir dir;
  const std::time_t now = std::time(nullptr);
  const TestKey root_key = MakeECKey();
  const TestKey int_key = MakeECKey();
  const TestKey leaf_key = MakeECKey();
  const TestCert root =
      MakeCert(CA("Test Root"), root_key.get(), nullptr, nullptr, now);
  const TestCert intermediate = MakeCert(CA("Test Intermediate"), int_key.get(),
                                         root.get(), root_key.get(), now);
  const auto issue = [&](const CertSpec& spec) {
    return MakeCert(spec, leaf_key.get(), intermediate.get(), int_key.get(),
                    now);
  };
  const auto chain_file = [&](const std::string& name, const TestCert& leaf) {
    return dir.Write(name, CertPEM(leaf.get()) + CertPEM(intermediate.get()));
  };
  const CertSpec portal =
      Server("portal.example.com", {"portal.example.com", "www.example.com"});
  CertSpec soon_spec = portal;
  soon_spec.not_before = -80 * kTestDay;
  soon_spec.not_after = 10 * kTestDay + kTestHour;
  const TestCert soon = issue(soon_spec);
  CertSpec expired_spec = portal;
  expired_spec.not_before = -90 * kTestDay;
  expired_spec.not_after = -kTestDay;
  const TestCert expired = issue(expired_spec);
  const std::string chain = chain_file("chain.pem", issue(portal));
  const std::string soon_chain = chain_file("soon.pem", soon);
  const std::string expired_chain = chain_file("expired.pem", expired);
  const std::string key = dir.Write("key.pem", KeyPEM(leaf_key.get()));
  const std::string trust = dir.Write("roots.pem", CertPEM(root.get()));
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string soon_end = DateText(X509_get0_notAfter(soon.get()));
  const std::string expired_end = DateText(X509_get0_notAfter(expired.get()));
  const std::string portal_label = "certificate 1 (portal.example.com)";

  const JsonCase cases[] = {
      {"no problem",
       {"check", "-json", "-cname", "portal.example.com", "-cert", chain,
        "-key", key},
       0,
       Json{{"cname", "portal.example.com"},
            {"ok", true},
            {"findings", Json::array()}}},
      {"a warning alone",
       {"check", "-cname", "portal.example.com.", "-cert", soon_chain, "-key",
        key, "-json"},
       0,
       Json{{"cname", "portal.example.com."},
            {"ok", true},
            {"findings",
             {Finding("warning", "cert-expiring",
                      portal_label + " expires on " + soon_end +
                          ", in 10 days; renew it soon")}}}},
      {"an error",
       {"check", "-cname", "portal.example.com", "-cert", expired_chain, "-key",
        key, "-json"},
       1,
       Json{{"cname", "portal.example.com"},
            {"ok", false},
            {"findings",
             {Finding("error", "cert-expired",
                      portal_label + " expired on " + expired_end +
                          "; renew it")}}}},
      {"a domain that is not ASCII, with quotes in the message",
       {"check", "-json", "-cname",
        "b\xc3\xbc"
        "cher.example.com",
        "-cert", chain},
       1,
       Json{{"cname",
             "b\xc3\xbc"
             "cher.example.com"},
            {"ok", false},
            {"findings",
             {Finding("error", "name-idn",
                      "the domain \"b\xc3\xbc"
                      "cher.example.com\" is not ASCII; give -cname "
                      "xn--bcher-kva.example.com, its A-label (IDNA) form, as "
                      "DNS and certificates hold it")}}}},
      {"a missing certificate file",
       {"check", "-json", "-cname", "portal.example.com", "-cert", missing,
        "-key", key},
       1,
       Json{{"cname", "portal.example.com"},
            {"ok", false},
            {"findings",
             {Finding("error", "file-missing",
                      missing +
                          ": the file does not exist; check the path given "
                          "to -cert")}}}},
      {"no options",
       {"check", "-json"},
       1,
       Json{{"cname", ""},
            {"ok", false},
            {"findings",
             {Finding("error", "option-missing", "cname is required")}}}},
      {"no certificate file",
       {"check", "-json", "-cname", "portal.example.com"},
       1,
       Json{{"cname", "portal.example.com"},
            {"ok", false},
            {"findings",
             {Finding("error", "option-missing", "cert flag is required")}}}},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunProgram(c.args, trust, dir);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "");
    // Exactly one line, and nothing after it.
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
    const Json line = Json::parse(outcome.out, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << outcome.out;
    EXPECT_EQ(line, c.line);
  }

  // The line's bytes, as scripts that do not parse JSON see them.
  const Outcome plain =
      RunProgram({"check", "-json", "-cname", "portal.example.com", "-cert",
                  chain, "-key", key},
                 trust, dir);
  EXPECT_EQ(plain.out,
            "{\"cname\":\"portal.example.com\",\"ok\":true,\"findings\":[]}\n");

  // An option error stays one for scripts: the listing on standard error,
  // nothing on standard output.
  const Outcome bad = RunProgram({"check", "-json", "-x"}, trust, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            std::string("flag provided but not defined: -x\n") + kCheckListing);

  // Switched off, the text is as it always was.
  const Outcome text =
      RunProgram({"check", "-json=false", "-cname", "portal.example.com",
                  "-cert", expired_chain, "-key", key},
                 trust, dir);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "error: " + portal_label + " expired on " + expired_end +
                          "; renew it\n1 error, 0 warnings" + kFixErrors);
}

}  // namespace
}  // namespace ossimar
