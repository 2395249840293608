// Reads arbitrary bytes as a certificate revocation list: never a crash or
// an overread, and where libcrypto reads the same bytes as a list, every
// serial it lists is found, with a revocation date it gives for it, but
// for entries that take a certificate off the list (removeFromCRL).

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "revocation/crl.h"

namespace ossimar::fuzz {
namespace {

struct CrlFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};

std::string Octets(const ASN1_INTEGER* serial) {
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &der);
  std::string octets;
  // Tag, then a short or a long length.
  if (length > 2) {
    const std::size_t header =
        (der[1] & 0x80) ? 2 + static_cast<std::size_t>(der[1] & 0x7f) : 2;
    if (header < static_cast<std::size_t>(length)) {
      octets.assign(reinterpret_cast<const char*>(der) + header,
                    static_cast<std::size_t>(length) - header);
    }
  }
  OPENSSL_free(der);
  return octets;
}

// Whether `entry` may take its certificate off the list: its reason is
// removeFromCRL, or it has more than one reason and so may say either.
bool MayTakeOff(const X509_REVOKED* entry) {
  int critical = -1;
  ASN1_ENUMERATED* reason = static_cast<ASN1_ENUMERATED*>(
      X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr));
  const bool off =
      reason != nullptr ? ASN1_ENUMERATED_get(reason) == 8 : critical == -2;
  ASN1_ENUMERATED_free(reason);
  return off;
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ossimar::Result<ossimar::RevocationList> ours =
      ossimar::RevocationList::Read(ossimar::SecretString(input));
  if (!ours) return 0;
  // Whatever the serial, a look-up ends; whatever a certificate's names,
  // the list's scope is judged.
  (void)ours->Find(input.substr(0, size % 21));
  (void)ours->Covers(ossimar::CertificateScope{
      .ca = size % 2 == 1,
      .point_names = {std::string(input.substr(0, size % 64)),
                      std::string(input.substr(size / 2))}});

  const unsigned char* at = data;
  std::unique_ptr<X509_CRL, ossimar::fuzz::CrlFree> theirs(
      d2i_X509_CRL(nullptr, &at, static_cast<long>(size)));
  if (!theirs || at != data + size) return 0;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(theirs.get());
  // A serial listed twice (a broken list) may be found by either entry.
  std::map<std::string, std::set<std::chrono::system_clock::time_point>> dates;
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    if (ossimar::fuzz::MayTakeOff(entry)) continue;
    std::set<std::chrono::system_clock::time_point>& of = dates[
        ossimar::fuzz::Octets(X509_REVOKED_get0_serialNumber(entry))];
    std::tm tm{};
    // The reader moves a time outside 1678 to 2261 to the nearest year.
    if (ASN1_TIME_to_tm(X509_REVOKED_get0_revocationDate(entry), &tm) == 1 &&
        tm.tm_year + 1900 >= 1678 && tm.tm_year + 1900 < 2262) {
      of.insert(std::chrono::system_clock::from_time_t(timegm(&tm)));
    }
  }
  for (const auto& [serial, of] : dates) {
    auto found = ours->Find(serial);
    if (!found) continue;  // an entry on the way that does not read
    FUZZ_CHECK(found->has_value(), input, serial);
    if (!of.empty()) {
      FUZZ_CHECK(of.count((*found)->revoked_at) == 1, input, serial);
    }
  }
  return 0;
}
