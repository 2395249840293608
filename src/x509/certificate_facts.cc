#include "x509/certificate_facts.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include "x509/crypto.h"

namespace ossimar {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct OpenSSLFree {
  void operator()(char* text) const { OPENSSL_free(text); }
};

std::string NameLine(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  // RFC 2253 order, UTF-8 kept as it is rather than escaped.
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(out.get(), name, 0, flags) < 0) return "";
  BUF_MEM* text = nullptr;
  BIO_get_mem_ptr(out.get(), &text);
  return text ? std::string(text->data, text->length) : std::string();
}

std::vector<std::string> DNSNames(const X509* cert) {
  std::vector<std::string> names;
  GeneralNamesPtr general(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!general) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_STRING* value = name->d.dNSName;
    names.emplace_back(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
        static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  return names;
}

std::string SerialHex(const X509* cert) {
  std::unique_ptr<BIGNUM, BignumFree> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!number) return "";
  std::unique_ptr<char, OpenSSLFree> hex(BN_bn2hex(number.get()));
  return hex ? std::string(hex.get()) : std::string();
}

std::chrono::system_clock::time_point TimePoint(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return {};
  using namespace std::chrono;
  const sys_days day = year{parts.tm_year + 1900} /
                       month{static_cast<unsigned>(parts.tm_mon + 1)} /
                       static_cast<unsigned>(parts.tm_mday);
  return time_point_cast<system_clock::duration>(
      day + hours{parts.tm_hour} + minutes{parts.tm_min} +
      seconds{parts.tm_sec});
}

}  // namespace

Result<CertificateFacts> DescribeCertificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("certificate too large");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(
      d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  // A failed parse leaves its reasons queued; the transport shares the
  // library and must not see them.
  ERR_clear_error();
  if (!cert) return Fail("the certificate does not parse");
  return DescribeCertificate(cert.get(), der);
}

CertificateFacts DescribeCertificate(X509* cert, std::string_view der) {
  CertificateFacts facts;
  facts.subject = NameLine(X509_get_subject_name(cert));
  facts.issuer = NameLine(X509_get_issuer_name(cert));
  facts.dns_names = DNSNames(cert);
  facts.serial_hex = SerialHex(cert);
  facts.sha256_hex = SHA256Hex(der);
  facts.not_before = TimePoint(X509_get0_notBefore(cert));
  facts.not_after = TimePoint(X509_get0_notAfter(cert));
  return facts;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(),
                 nullptr) != 1) {
    return "";
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string RFC3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(time - day));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return text;
}

}  // namespace ossimar
