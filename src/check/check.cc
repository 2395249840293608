/*
 * Runs the certificate check for the command line in two forms, as readable lines or as one line
 * of JSON. Both refuse a missing domain or certificate name before touching the disk, then read
 * the named files and hand them to CheckCertificateFiles, which does the judging. The findings
 * come back as one list, and its errors decide whether the returned Status fails; warnings alone
 * leave it a success. A file that cannot be read does not stop the run here: it travels on as the
 * state of its InputFile.
 */
#include "check/check.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>

#include "findings/json_lines.h"
#include "input/files.h"

namespace ossimar {

// Missing files and directories are told apart before the read, so that each has its own state and
// not just a system message. If the status cannot be had for another reason, such as a lack of
// permission, neither test applies and the read below decides.
InputFile ReadInputFile(const std::string& name) {
  InputFile file;
  file.name = name;
  // A UTF-8 name, as the program's other texts are.
  const std::filesystem::path path(std::u8string(name.begin(), name.end()));
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(path, error);
  if (name.empty() || status.type() == std::filesystem::file_type::not_found) {
    file.state = InputFile::State::kMissing;
    return file;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    file.state = InputFile::State::kDirectory;
    return file;
  }
  Result<std::string> data = getFileData(name);
  if (!data) {
    file.state = InputFile::State::kUnreadable;
    file.problem = data.error().message();
    return file;
  }
  file.data = AdoptSecret(*data);
  return file;
}

namespace {

// What the options lack, or "" when both required ones are given.
std::string MissingOption(const std::string& cname,
                          const std::string& cert_file) {
  if (cname.empty()) return "cname is required";
  if (cert_file.empty()) return "cert flag is required";
  return "";
}

std::vector<Finding> CheckNamedFiles(
    const std::string& cname, const std::string& cert_file,
    const std::string& key_file, X509_STORE* roots,
    std::chrono::system_clock::time_point now) {
  // Only what the program says decides: no configuration file of
  // libcrypto's is read (where it has not been read already).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  const InputFile cert = ReadInputFile(cert_file);
  std::optional<InputFile> key;
  // An empty name means that no key was given, and the checks then get a null pointer. A key file
  // that was named but not found is still passed on, with its state.
  if (!key_file.empty()) key = ReadInputFile(key_file);
  return CheckCertificateFiles(cname, cert, key ? &*key : nullptr, roots, now);
}

}  // namespace

Status checkCertificate(const std::string& cname, const std::string& cert_file,
                        const std::string& key_file, X509_STORE* roots,
                        std::chrono::system_clock::time_point now,
                        std::ostream& out) {
  if (std::string missing = MissingOption(cname, cert_file); !missing.empty()) {
    return Fail(std::move(missing));
  }
  const std::vector<Finding> findings =
      CheckNamedFiles(cname, cert_file, key_file, roots, now);

  long errors = 0;
  long warnings = 0;
  for (const Finding& finding : findings) {
    out << FindingLine(finding) << '\n';
    (finding.severity == Finding::Severity::kError ? errors : warnings)++;
  }
  const auto count = [](long n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  // With two errors and one warning the failure starts "2 errors, 1 warning"; the findings
  // themselves are already on `out` by then.
  if (errors > 0) {
    return Fail(count(errors, "error") + ", " + count(warnings, "warning") +
                ": fix the errors before setting the certificate");
  }
  std::string domain = cname;
  // "example.com." is shown as "example.com", so the sentences below do not end in two dots.
  if (domain.ends_with('.')) domain.pop_back();
  if (warnings > 0) {
    out << "No errors, " << count(warnings, "warning")
        << ": the certificate can be set for " << domain << ".\n";
  } else {
    out << "No problems found: the certificate can be set for " << domain
        << ".\n";
  }
  return {};
}

Status checkCertificateJSON(const std::string& cname,
                            const std::string& cert_file,
                            const std::string& key_file,
                            const Result<StorePtr>& roots,
                            std::chrono::system_clock::time_point now,
                            std::ostream& out) {
  std::vector<Finding> findings;
  const std::string missing = MissingOption(cname, cert_file);
  // An unreadable trust store hides a missing option: one of the two is reported, and in both
  // cases no file is read.
  if (!roots) {
    findings.push_back({Finding::Severity::kError, "trust-store-unreadable",
                        roots.error().message()});
  } else if (!missing.empty()) {
    findings.push_back({Finding::Severity::kError, "option-missing", missing});
  } else {
    findings = CheckNamedFiles(cname, cert_file, key_file, roots->get(), now);
  }
  const bool ok = !HasError(findings);
  JsonLine line;
  line.BeginObject()
      .Key("cname")
      .String(cname)
      .Key("ok")
      .Bool(ok)
      .Key("findings")
      .Findings(findings)
      .EndObject();
  // The line goes out before the failure is returned, so a reader of the JSON gets it in both
  // cases.
  out << line.text() << '\n';
  if (!ok) return Fail("");
  return {};
}

}  // namespace ossimar
