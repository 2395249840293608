#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "x509/crypto.h"
#include "findings/finding.h"
#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// A file named on the command line, as found on disk.
struct InputFile {
  enum class State { kRead, kMissing, kDirectory, kUnreadable };
  /// The name as given.
  std::string name;
  State state = State::kRead;
  /// The bytes, when read: a key file's are a secret.
  SecretString data;
  /// The system's words, when unreadable.
  std::string problem;
};

/// Looks the file up and reads it whole.
InputFile ReadInputFile(const std::string& name);

/// Everything wrong with the certificate file `cert` and the key file
/// `key` (null when none was given) for serving `domain`, in the order of
/// the checks: files, key, order, names, dates, chain, strength. Chains
/// must end at a certificate in `roots`; dates are judged at `now`.
std::vector<Finding> CheckCertificateFiles(
    std::string_view domain, const InputFile& cert, const InputFile* key,
    X509_STORE* roots, std::chrono::system_clock::time_point now);

/// The check sub-command: reads the files, writes one line per finding and
/// a summary to `out`; fails with the summary when a finding is an error.
Status checkCertificate(const std::string& cname, const std::string& cert_file,
                        const std::string& key_file, X509_STORE* roots,
                        std::chrono::system_clock::time_point now,
                        std::ostream& out);

/// The check sub-command with -json: writes exactly one line to `out`,
/// {"cname", "ok", "findings": [{"severity", "code", "message"}, ...]},
/// where a missing option or the trust store failing to load (`roots`) is
/// a finding too. Fails with an empty message, as the line says it all,
/// when a finding is an error.
Status checkCertificateJSON(const std::string& cname,
                            const std::string& cert_file,
                            const std::string& key_file,
                            const Result<StorePtr>& roots,
                            std::chrono::system_clock::time_point now,
                            std::ostream& out);

}  // namespace ossimar
