// Runs the built program in a private mount namespace whose system trust
// store (/etc/ssl/certs) holds one root of the test's own, so that what the
// system trusts is known, and checks that a bundle or folder named in the
// environment replaces that store for the transport and `check` alike.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ossimar {
namespace {

using testing::CertificateFiles;
using testing::CertPEM;
using testing::CertSpec;
using testing::HttpsServer;
using testing::KeyPEM;
using testing::kTestDay;
using testing::MakeCert;
using testing::MakeECKey;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestCert;
using testing::TestKey;

constexpr char kSystemStore[] = "/etc/ssl/certs";
constexpr char kTenant[] = "11111111-2222-3333-4444-555555555555";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

// The exit status of `argv`, run with standard input from /dev/null and
// both output streams into files in `dir`; `environment` is applied in the
// child first (a value of nullopt unsets the name).
Outcome RunCommand(
    const std::vector<std::string>& argv_text,
    const std::vector<std::pair<std::string, std::optional<std::string>>>&
        environment,
    const TempDir& dir) {
  const std::filesystem::path out_path = dir.path() / "stdout";
  const std::filesystem::path err_path = dir.path() / "stderr";
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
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
    for (const auto& [name, value] : environment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    execvp(argv[0], argv.data());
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

// `command` in a mount namespace of its own, where `store` is mounted over
// the system's trust store; nothing outside the namespace sees the mount.
std::vector<std::string> InNamespace(const std::string& store,
                                     std::vector<std::string> command) {
  std::vector<std::string> argv = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      std::string("mount --bind \"$0\" ") + kSystemStore + " && exec \"$@\"",
      store};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

CertSpec Root(std::string name) {
  CertSpec spec;
  spec.common_name = std::move(name);
  spec.not_before = -30 * kTestDay;
  spec.not_after = 1000 * kTestDay;
  spec.ca = true;
  spec.extended_key_usage = "";
  return spec;
}

// A folder of trusted certificates as Debian keeps it: the bundle, and
// each certificate under its hashed name.
std::string MakeStore(const TempDir& dir, const std::string& name,
                      const TestCert& root) {
  const std::filesystem::path folder = dir.path() / name;
  std::filesystem::create_directory(folder);
  const std::string pem = CertPEM(root.get());
  std::ofstream(folder / "ca-certificates.crt") << pem;
  std::ofstream(folder / "root.pem") << pem;
  const Outcome rehash =
      RunCommand({"openssl", "rehash", folder.string()}, {}, dir);
  EXPECT_EQ(rehash.status, 0) << rehash.err;
  return folder.string();
}

TEST(SystemStoreTest, ANamedStoreReplacesTheSystemsForTransportAndCheck) {
  TempDir dir;
  const Outcome probe = RunCommand(InNamespace("/", {"true"}), {}, dir);
  if (probe.status != 0) {
    GTEST_SKIP() << "a private mount namespace is not permitted here (unshare "
                    "-m needs root): "
                 << probe.err;
  }

  const std::time_t now = std::time(nullptr);
  const TestKey system_key = MakeECKey();
  const TestKey other_key = MakeECKey();
  const TestKey leaf_key = MakeECKey();
  const TestCert system_root =
      MakeCert(Root("System Root"), system_key.get(), nullptr, nullptr, now);
  const TestCert other_root =
      MakeCert(Root("Other Root"), other_key.get(), nullptr, nullptr, now);
  CertSpec leaf_spec;
  leaf_spec.common_name = "portal.example.com";
  leaf_spec.dns_names = {"portal.example.com", "localhost"};
  const TestCert leaf = MakeCert(leaf_spec, leaf_key.get(), system_root.get(),
                                 system_key.get(), now);
  const CertificateFiles served{dir.Write("leaf.pem", CertPEM(leaf.get())),
                                dir.Write("leaf.key", KeyPEM(leaf_key.get()))};

  const std::string system_store = MakeStore(dir, "system", system_root);
  const std::string system_copy = MakeStore(dir, "system-copy", system_root);
  const std::string other_store = MakeStore(dir, "other", other_root);
  const std::string other_bundle =
      dir.Write("other.pem", CertPEM(other_root.get()));

  HttpsServer server(served, [](const ReceivedRequest& request) {
    if (request.target == "/api/idp/v1/token") {
      return Reply(200,
                   R"({"id_token":"eyJhbGciOiJSUzI1NiJ9.e30.c2lnbmF0dXJl"})",
                   {}, "application/json");
    }
    return Reply(200, "", {}, "application/json");
  });
  const std::string host_url = server.Url("localhost");

  const std::string refused_check =
      "error: certificate 1 (portal.example.com) is issued by \"System "
      "Root\", which is neither in " +
      served.cert_file +
      " nor trusted on this machine; add that intermediate certificate after "
      "it\n1 error, 0 warnings: fix the errors before setting the "
      "certificate\n\n";
  const std::string refused_delete =
      "SSL certificate problem: unable to get local issuer certificate\n\n";
  const struct {
    const char* name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    bool trusted;
  } cases[] = {
      {"the system's store", std::nullopt, std::nullopt, true},
      {"a bundle of another root", other_bundle, std::nullopt, false},
      {"a folder of another root", std::nullopt, other_store, false},
      {"a bundle of another root and a folder of the system's root",
       other_bundle, system_copy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::optional<std::string>>>
        environment = {{"SSL_CERT_FILE", c.cert_file},
                       {"SSL_CERT_DIR", c.cert_dir},
                       {"OSSIMAR_PASSWORD_FILE", std::nullopt},
                       {"OSSIMAR_PASSWORD", "correct horse battery"}};
    const std::size_t requests_before = server.requests().size();

    const Outcome deleted =
        RunCommand(InNamespace(system_store,
                               {OSSIMAR_BINARY, "delete", "-skipRouterRequest",
                                "-hostURL", host_url, "-u", "admin@example.com",
                                "-tenantID", kTenant}),
                   environment, dir);
    const Outcome checked = RunCommand(
        InNamespace(system_store,
                    {OSSIMAR_BINARY, "check", "-cname", "portal.example.com",
                     "-cert", served.cert_file, "-key", served.key_file}),
        environment, dir);

    if (c.trusted) {
      EXPECT_EQ(deleted.status, 0);
      EXPECT_EQ(deleted.out, std::string("Certificate deleted for tenant: ") +
                                 kTenant + "\n");
      EXPECT_EQ(server.requests().size(), requests_before + 2);
      EXPECT_EQ(checked.status, 0);
      EXPECT_EQ(checked.out,
                "No problems found: the certificate can be set for "
                "portal.example.com.\n");
    } else {
      EXPECT_EQ(deleted.status, 1);
      EXPECT_EQ(deleted.out, refused_delete);
      EXPECT_EQ(server.requests().size(), requests_before);
      EXPECT_EQ(checked.status, 1);
      EXPECT_EQ(checked.out, refused_check);
    }
    EXPECT_EQ(deleted.err, "");
    EXPECT_EQ(checked.err, "");
  }
}

}  // namespace
}  // namespace ossimar
