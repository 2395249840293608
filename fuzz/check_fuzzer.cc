// Runs every check of `ossimar check` over arbitrary contents of both
// files: the input is the domain, a line end, the certificate file and,
// after a line "--key--", the key file. Each finding must be one
// non-empty line of printable text, whatever the files hold.

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "check/check.h"
#include "x509/crypto.h"

namespace {

constexpr std::string_view kKeyMarker = "\n--key--\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view whole = input;
  const std::size_t line_end = input.find('\n');
  const std::string domain(input.substr(0, line_end));
  input.remove_prefix(line_end == std::string_view::npos ? input.size()
                                                         : line_end + 1);

  ossimar::InputFile cert;
  cert.name = "cert.pem";
  ossimar::InputFile key;
  key.name = "key.pem";
  const std::size_t marker = input.find(kKeyMarker);
  cert.data = std::string(input.substr(0, marker));
  if (marker != std::string_view::npos) {
    key.data = std::string(input.substr(marker + kKeyMarker.size()));
  }

  // No roots: every chain ends untrusted, which still walks the chain.
  static X509_STORE* const roots = X509_STORE_new();
  // 2026-06-15 12:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1781524800);
  const std::vector<ossimar::Finding> findings = ossimar::CheckCertificateFiles(
      domain, cert, marker == std::string_view::npos ? nullptr : &key, roots,
      now);
  for (const ossimar::Finding& finding : findings) {
    FUZZ_CHECK(!finding.message.empty(), whole, "empty finding");
    FUZZ_CHECK(!finding.code.empty(), whole, finding.message);
    for (const char c : finding.message) {
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, whole,
                 finding.message);
    }
  }
  return 0;
}
