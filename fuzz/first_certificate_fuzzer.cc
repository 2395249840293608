// Reads the first certificate of any text: never a crash, and what it
// returns is a certificate that reads back to the same bytes.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "x509/first_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ossimar::Result<std::string> der = ossimar::FirstCertificateDER(input);
  if (!der) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  X509* certificate =
      d2i_X509(nullptr, &bytes, static_cast<long>(der->size()));
  FUZZ_CHECK(certificate != nullptr, input, "returned bytes that do not parse");
  unsigned char* again = nullptr;
  const int length = i2d_X509(certificate, &again);
  FUZZ_CHECK(length >= 0 &&
                 std::string_view(reinterpret_cast<char*>(again),
                                  static_cast<std::size_t>(length)) == *der,
             input, "returned bytes that do not read back the same");
  OPENSSL_free(again);
  X509_free(certificate);
  return 0;
}
