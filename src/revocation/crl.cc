#include "revocation/crl.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <tuple>
#include <vector>
#include <utility>

#include "x509/certificate_facts.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

using TimePoint = RevocationList::TimePoint;

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kEnumerated = 0x0a;
constexpr unsigned char kBoolean = 0x01;
constexpr unsigned char kUTCTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kExtensions = 0xa0;
constexpr unsigned char kSet = 0x31;
// GeneralName's directoryName, [4] EXPLICIT Name.
constexpr unsigned char kDirectoryName = 0xa4;
// removeFromCRL: the entry takes a certificate off the list.
constexpr long kRemoveFromCRL = 8;
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2262;
// 2.5.29.21, id-ce-cRLReasons.
constexpr std::string_view kReasonCodeOID = "\x55\x1d\x15";
// Of entries: 2.5.29.24, invalidity date; 2.5.29.29, certificate issuer.
constexpr std::string_view kInvalidityDateOID = "\x55\x1d\x18";
constexpr std::string_view kCertificateIssuerOID = "\x55\x1d\x1d";
// Of lists: CRL number, authority key identifier, issuing distribution
// point, delta CRL indicator, freshest CRL, authority information access.
constexpr std::string_view kCRLNumberOID = "\x55\x1d\x14";
constexpr std::string_view kAuthorityKeyIdOID = "\x55\x1d\x23";
constexpr std::string_view kIssuingDistPointOID = "\x55\x1d\x1c";
constexpr std::string_view kDeltaIndicatorOID = "\x55\x1d\x1b";
constexpr std::string_view kFreshestCRLOID = "\x55\x1d\x2e";
constexpr std::string_view kAuthorityInfoOID = "\x2b\x06\x01\x05\x05\x07\x01\x01";

// One DER element: its tag, its content and all of it.
struct Element {
  unsigned char tag = 0;
  std::string_view content;
  std::string_view whole;
};

// Takes the element at the front of `in`. Only definite lengths of up to
// four octets: anything else is not DER a CA would write.
std::optional<Element> Take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto at = [&](std::size_t i) {
    return static_cast<unsigned char>(in[i]);
  };
  const unsigned char tag = at(0);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-octet tags
  std::size_t length = at(1);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || in.size() < 2 + octets) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | at(2 + i);
    header += octets;
  }
  if (length > in.size() - header) return std::nullopt;
  Element element{tag, in.substr(header, length), in.substr(0, header + length)};
  in.remove_prefix(header + length);
  return element;
}

std::optional<Element> TakeIf(std::string_view& in, unsigned char tag) {
  if (in.empty() || static_cast<unsigned char>(in[0]) != tag) {
    return std::nullopt;
  }
  return Take(in);
}

std::optional<TimePoint> ReadTime(const Element& element);

// Takes the time at the front of `in`, which IsTime has seen there.
std::optional<TimePoint> TakeTime(std::string_view& in) {
  std::optional<Element> element = Take(in);
  if (!element) return std::nullopt;
  return ReadTime(*element);
}

bool IsTime(std::string_view in) {
  return !in.empty() && (static_cast<unsigned char>(in[0]) == kUTCTime ||
                         static_cast<unsigned char>(in[0]) == kGeneralizedTime);
}

// UTCTime YYMMDDHHMMSSZ (years 1950 to 2049) or GeneralizedTime
// YYYYMMDDHHMMSSZ, as RFC 5280 allows them.
std::optional<TimePoint> ReadTime(const Element& element) {
  if (element.tag != kUTCTime && element.tag != kGeneralizedTime) {
    return std::nullopt;
  }
  std::string_view text = element.content;
  const std::size_t year_digits = element.tag == kUTCTime ? 2 : 4;
  if (text.size() != year_digits + 11 || text.back() != 'Z') {
    return std::nullopt;
  }
  std::array<int, 6> parts{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t digits = i == 0 ? year_digits : 2;
    int value = 0;
    for (std::size_t d = 0; d < digits; ++d, ++pos) {
      if (text[pos] < '0' || text[pos] > '9') return std::nullopt;
      value = value * 10 + (text[pos] - '0');
    }
    parts[i] = value;
  }
  int year = parts[0];
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  // The clock counts nanoseconds from 1970, from 1677 to 2262: a time
  // beyond (RFC 5280 writes 9999 for "no end") is taken as the start of
  // the nearest whole year it can hold.
  if (year >= kLastYear || year < kFirstYear) {
    year = year >= kLastYear ? kLastYear : kFirstYear;
    parts = {year, 1, 1, 0, 0, 0};
  }
  const auto [month, day, hour, minute, second] =
      std::tuple(parts[1], parts[2], parts[3], parts[4], parts[5]);
  const std::chrono::year_month_day date{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

std::string ReasonName(long code) {
  switch (code) {
    case 0: return "unspecified";
    case 1: return "keyCompromise";
    case 2: return "cACompromise";
    case 3: return "affiliationChanged";
    case 4: return "superseded";
    case 5: return "cessationOfOperation";
    case 6: return "certificateHold";
    case 8: return "removeFromCRL";
    case 9: return "privilegeWithdrawn";
    case 10: return "aACompromise";
    default: return "reason " + std::to_string(code);
  }
}

// One extension: its OID, whether it is critical, its value's content.
struct Extension {
  std::string_view oid;
  bool critical = false;
  std::string_view value;
};

// A BOOLEAN's value, when its content is the one octet DER allows.
std::optional<bool> ReadBoolean(const Element& element) {
  if (element.content.size() != 1) return std::nullopt;
  return element.content[0] != 0;
}

// The extensions of a SEQUENCE OF Extension's content. A critical flag in
// more octets than one is refused rather than read as "not critical",
// which would let the list be trusted by a reader that ignores it.
Result<std::vector<Extension>> ReadExtensions(std::string_view rest) {
  std::vector<Extension> extensions;
  const Error bad("an extension does not read");
  while (!rest.empty()) {
    std::optional<Element> extension = TakeIf(rest, kSequence);
    if (!extension) return Fail(bad);
    std::string_view fields = extension->content;
    std::optional<Element> oid = TakeIf(fields, kObjectId);
    if (!oid) return Fail(bad);
    Extension read;
    read.oid = oid->content;
    if (std::optional<Element> critical = TakeIf(fields, kBoolean)) {
      std::optional<bool> flag = ReadBoolean(*critical);
      if (!flag) {
        return Fail(
            "an extension's critical flag is not one octet, as DER writes a "
            "BOOLEAN");
      }
      read.critical = *flag;
    }
    std::optional<Element> value = TakeIf(fields, kOctetString);
    if (!value || !fields.empty()) return Fail(bad);
    read.value = value->content;
    extensions.push_back(read);
  }
  return extensions;
}

// The DER element of `tag` whose content is `content`.
std::string Encode(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    std::string octets;
    for (std::size_t size = content.size(); size != 0; size >>= 8) {
      octets.insert(octets.begin(), static_cast<char>(size & 0xff));
    }
    out += static_cast<char>(0x80 | octets.size());
    out += octets;
  }
  out += content;
  return out;
}

// What an issuing distribution point says of the list's scope.
struct IssuingPoint {
  // The names of the distribution point it names, each a DER
  // GeneralName; empty when it names none.
  std::vector<std::string> names;
  bool only_user = false;
  bool only_ca = false;
  // Why the list cannot answer for any certificate in full; empty when it
  // can.
  std::string partial;
};

// Reads an issuing distribution point (RFC 5280, 5.2.5) from its
// extension's `value`; `issuer` is the content of the list's issuer name,
// to which a name relative to it is appended.
IssuingPoint ReadIssuingPoint(std::string_view value, std::string_view issuer) {
  IssuingPoint point;
  const auto unreadable = [&] {
    point = IssuingPoint{};
    point.partial = "its distribution point does not read";
    return point;
  };
  std::optional<Element> sequence = TakeIf(value, kSequence);
  if (!sequence || !value.empty()) return unreadable();
  std::string_view fields = sequence->content;
  while (!fields.empty()) {
    std::optional<Element> field = Take(fields);
    if (!field) return unreadable();
    switch (field->tag) {
      case 0xa0: {  // distributionPoint: a full name, or one relative
        std::string_view choice_bytes = field->content;
        std::optional<Element> choice = Take(choice_bytes);
        if (!choice || !choice_bytes.empty()) return unreadable();
        if (choice->tag == 0xa0) {
          std::string_view names = choice->content;
          while (!names.empty()) {
            std::optional<Element> name = Take(names);
            if (!name) return unreadable();
            point.names.emplace_back(name->whole);
          }
        } else if (choice->tag == 0xa1) {
          // A relative distinguished name, appended to the list's issuer
          // (RFC 5280, 4.2.1.13): the directory name it stands for.
          point.names.push_back(Encode(
              kDirectoryName,
              Encode(kSequence,
                     std::string(issuer) + Encode(kSet, choice->content))));
        } else {
          return unreadable();
        }
        if (point.names.empty()) return unreadable();
        break;
      }
      case 0x81:    // onlyContainsUserCerts
      case 0x82:    // onlyContainsCACerts
      case 0x84:    // indirectCRL
      case 0x85: {  // onlyContainsAttributeCerts
        std::optional<bool> set = ReadBoolean(*field);
        if (!set) return unreadable();
        if (!*set) break;
        if (field->tag == 0x81) {
          point.only_user = true;
        } else if (field->tag == 0x82) {
          point.only_ca = true;
        } else {
          point.partial =
              "it covers only some certificates or reasons of its issuer";
        }
        break;
      }
      case 0x83:  // onlySomeReasons
      case 0xa3:
        point.partial =
            "it covers only some certificates or reasons of its issuer";
        break;
      default:
        return unreadable();
    }
  }
  return point;
}

// Whether two DER GeneralNames name the same: byte for byte, except that
// directory names are compared as names, whatever string types spell
// them (RFC 5280, 7.1).
bool SameName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.empty() || b.empty() ||
      static_cast<unsigned char>(a[0]) != kDirectoryName ||
      static_cast<unsigned char>(b[0]) != kDirectoryName) {
    return false;
  }
  const auto parse = [](std::string_view der) {
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<GENERAL_NAME, decltype(&GENERAL_NAME_free)>(
        d2i_GENERAL_NAME(nullptr, &at, static_cast<long>(der.size())),
        &GENERAL_NAME_free);
  };
  const auto x = parse(a);
  const auto y = parse(b);
  TakeCryptoError("");
  return x && y && GENERAL_NAME_cmp(x.get(), y.get()) == 0;
}

// Why a list with these extensions cannot answer for any certificate of
// its issuer in full; empty when it can. Its issuing distribution point
// goes to `point`: what it names and which kind of certificates it holds
// decide for each certificate whether the list answers for it (a shard of
// a partitioned list answers for the certificates that name it).
std::string Partial(const std::vector<Extension>& extensions,
                    std::string_view issuer, IssuingPoint& point) {
  for (const Extension& extension : extensions) {
    if (extension.oid == kDeltaIndicatorOID) {
      return "it is a delta list, which holds only the changes to another";
    }
    if (extension.oid == kIssuingDistPointOID) {
      point = ReadIssuingPoint(extension.value, issuer);
      if (!point.partial.empty()) return point.partial;
      continue;
    }
    if (extension.critical && extension.oid != kCRLNumberOID &&
        extension.oid != kAuthorityKeyIdOID &&
        extension.oid != kFreshestCRLOID && extension.oid != kAuthorityInfoOID) {
      return "it has a critical extension that is not understood";
    }
  }
  return "";
}

// The reason code among an entry's extensions; 0, unspecified, without
// one.
Result<long> ReadReason(std::string_view extensions) {
  std::optional<Element> list = TakeIf(extensions, kSequence);
  if (!list || !extensions.empty()) return Fail("bad entry extensions");
  Result<std::vector<Extension>> read = ReadExtensions(list->content);
  if (!read) return Wrap("bad entry extension", std::move(read.error()));
  long reason = 0;
  for (const Extension& extension : *read) {
    if (extension.oid == kCertificateIssuerOID) {
      // The entries from here on are another authority's certificates,
      // which only an indirect list holds, and RFC 5280 (5.3.3) has it
      // critical: read otherwise, another authority's serial would be
      // taken for one of this issuer's.
      return Fail(extension.critical
                      ? "an entry names the issuer of the certificates from "
                        "it on, which only an indirect list may"
                      : "an entry names the issuer of the certificates from "
                        "it on in an extension that is not critical");
    }
    if (extension.oid != kReasonCodeOID) {
      if (extension.critical && extension.oid != kInvalidityDateOID) {
        return Fail("an entry has a critical extension that is not understood");
      }
      continue;
    }
    std::string_view inner = extension.value;
    std::optional<Element> code = TakeIf(inner, kEnumerated);
    if (!code || code->content.empty() || code->content.size() > 2 ||
        !inner.empty()) {
      return Fail("bad reason code");
    }
    long number = 0;
    for (char c : code->content) {
      number = number << 8 | static_cast<unsigned char>(c);
    }
    reason = number;
  }
  return reason;
}

// The DER of the first "X509 CRL" block of a PEM text.
Result<SecretString> PemToDer(const SecretString& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      TakeCryptoError("");
      return Fail("no X509 CRL block in the PEM text");
    }
    const bool crl = std::string_view(name) == "X509 CRL";
    SecretString der;
    if (crl) der.assign(reinterpret_cast<const char*>(data), length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (crl) return der;
  }
}

}  // namespace

// A serial's content octets without the leading octets that DER drops, so
// that a CA's over-long encoding still matches.
std::string_view Minimal(std::string_view serial) {
  while (serial.size() > 1 &&
         ((serial[0] == 0 && (static_cast<unsigned char>(serial[1]) & 0x80) == 0) ||
          (static_cast<unsigned char>(serial[0]) == 0xff &&
           (static_cast<unsigned char>(serial[1]) & 0x80) != 0))) {
    serial.remove_prefix(1);
  }
  return serial;
}

Result<RevocationList> RevocationList::Read(SecretString bytes) {
  // DER starts with a SEQUENCE; anything else may be PEM.
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) != kSequence) {
    Result<SecretString> der = PemToDer(bytes);
    if (!der) return Fail(std::move(der.error()));
    bytes = std::move(*der);
  }
  auto owned = std::make_shared<const SecretString>(std::move(bytes));
  const std::string_view der = *owned;
  return ReadInPlace(der, std::move(owned));
}

Result<RevocationList> RevocationList::ReadInPlace(
    std::string_view der, std::shared_ptr<const void> owner) {
  RevocationList list;
  list.owner_ = std::move(owner);
  list.der_ = der;
  const Error bad("not a certificate revocation list");
  std::string_view in = der;
  std::optional<Element> outer = TakeIf(in, kSequence);
  if (!outer || !in.empty()) return Fail(bad);
  std::string_view parts = outer->content;
  std::optional<Element> tbs = TakeIf(parts, kSequence);
  std::optional<Element> algorithm = TakeIf(parts, kSequence);
  std::optional<Element> signature = TakeIf(parts, kBitString);
  if (!tbs || !algorithm || !signature || !parts.empty() ||
      signature->content.empty() || signature->content[0] != 0) {
    return Fail(bad);
  }
  list.tbs_ = tbs->whole;
  list.algorithm_ = algorithm->whole;
  list.signature_ = signature->content.substr(1);

  std::string_view fields = tbs->content;
  if (std::optional<Element> version = TakeIf(fields, kInteger)) {
    if (version->content != std::string_view("\x01", 1)) return Fail(bad);
  }
  std::optional<Element> tbs_algorithm = TakeIf(fields, kSequence);
  std::optional<Element> issuer = TakeIf(fields, kSequence);
  if (!tbs_algorithm || !issuer || !IsTime(fields)) return Fail(bad);
  list.tbs_algorithm_ = tbs_algorithm->whole;
  list.issuer_ = issuer->whole;
  const std::string_view issuer_names = issuer->content;
  std::optional<TimePoint> this_update = TakeTime(fields);
  if (!this_update) return Fail(bad);
  list.this_update_ = *this_update;
  if (IsTime(fields)) {
    list.next_update_ = TakeTime(fields);
    if (!list.next_update_) return Fail(bad);
  }
  if (std::optional<Element> entries = TakeIf(fields, kSequence)) {
    list.entries_ = entries->content;
  }
  if (std::optional<Element> wrapped = TakeIf(fields, kExtensions)) {
    std::string_view inner = wrapped->content;
    std::optional<Element> sequence = TakeIf(inner, kSequence);
    if (!sequence || !inner.empty()) return Fail(bad);
    Result<std::vector<Extension>> extensions =
        ReadExtensions(sequence->content);
    if (!extensions) return Wrap(bad.message(), std::move(extensions.error()));
    IssuingPoint point;
    list.partial_ = Partial(*extensions, issuer_names, point);
    list.point_names_ = std::move(point.names);
    list.only_user_ = point.only_user;
    list.only_ca_ = point.only_ca;
  }
  if (!fields.empty()) return Fail(bad);
  return list;
}

Status RevocationList::Verify(X509* issuer, TimePoint now) const {
  if (!partial_.empty()) return Fail(partial_);
  if (tbs_algorithm_ != algorithm_) {
    return Fail("its two signature algorithms differ");
  }
  const auto* name_der = reinterpret_cast<const unsigned char*>(issuer_.data());
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      d2i_X509_NAME(nullptr, &name_der, static_cast<long>(issuer_.size())),
      &X509_NAME_free);
  if (!name) {
    TakeCryptoError("");
    return Fail("its issuer name does not read");
  }
  if (X509_NAME_cmp(name.get(), X509_get_subject_name(issuer)) != 0) {
    return Fail("it was issued by another authority than the certificate");
  }
  if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) {
    return Fail("the certificate's issuer may not sign revocation lists");
  }

  const auto* alg_der = reinterpret_cast<const unsigned char*>(algorithm_.data());
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algorithm(
      d2i_X509_ALGOR(nullptr, &alg_der, static_cast<long>(algorithm_.size())),
      &X509_ALGOR_free);
  if (!algorithm) {
    TakeCryptoError("");
    return Fail("its signature algorithm does not read");
  }
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm.get());
  int digest_nid = NID_undef;
  int key_nid = NID_undef;
  if (!OBJ_find_sigid_algs(OBJ_obj2nid(oid), &digest_nid, &key_nid)) {
    return Fail("its signature algorithm is not supported");
  }
  const EVP_MD* digest = nullptr;
  if (digest_nid == NID_md5 || digest_nid == NID_sha1 ||
      digest_nid == NID_md4 || digest_nid == NID_md2) {
    return Fail("it is signed with a weak digest");
  }
  if (digest_nid != NID_undef) {
    digest = EVP_get_digestbynid(digest_nid);
    if (digest == nullptr) return Fail("its signature digest is not supported");
  } else if (key_nid != NID_ED25519 && key_nid != NID_ED448) {
    return Fail("its signature algorithm is not supported");
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) {
    TakeCryptoError("");
    return Fail("the issuer's key does not read");
  }
  // The algorithm must be one of the issuer's key's kind.
  if (EVP_PKEY_get_base_id(key) != key_nid) {
    return Fail("its signature algorithm does not fit the issuer's key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                               &EVP_MD_CTX_free);
  const bool good =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(),
                       reinterpret_cast<const unsigned char*>(signature_.data()),
                       signature_.size(),
                       reinterpret_cast<const unsigned char*>(tbs_.data()),
                       tbs_.size()) == 1;
  TakeCryptoError("");
  if (!good) return Fail("it is not signed by the certificate's issuer");

  if (this_update_ > now) {
    return Fail("it is not valid before " + RFC3339(this_update_));
  }
  if (next_update_ && *next_update_ < now) {
    return Fail("it is out of date: its next update was due " +
                RFC3339(*next_update_));
  }
  return {};
}

Status RevocationList::Covers(const CertificateScope& cert) const {
  if (only_user_ && cert.ca) {
    return Fail(
        "it holds only end entities' certificates, and the certificate is a "
        "CA's");
  }
  if (only_ca_ && !cert.ca) {
    return Fail(
        "it holds only CA certificates, and the certificate is not a CA's");
  }
  if (point_names_.empty()) return {};
  for (const std::string& ours : point_names_) {
    for (const std::string& theirs : cert.point_names) {
      if (SameName(ours, theirs)) return {};
    }
  }
  return Fail(
      "its issuing distribution point names none of the certificate's "
      "distribution points");
}

Result<std::optional<RevocationList::Entry>> RevocationList::Find(
    std::string_view serial) const {
  Result<std::map<std::string, Entry>> found =
      FindAll({std::string(Minimal(serial))});
  if (!found) return Fail(std::move(found.error()));
  if (found->empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(found->begin()->second));
}

Result<std::map<std::string, RevocationList::Entry>> RevocationList::FindAll(
    const std::set<std::string>& serials) const {
  std::set<std::string_view> wanted;
  for (const std::string& serial : serials) wanted.insert(Minimal(serial));
  std::map<std::string, Entry> found;
  std::string_view rest = entries_;
  while (!rest.empty()) {
    std::optional<Element> entry = TakeIf(rest, kSequence);
    if (!entry) return Fail("a revoked entry does not read");
    std::string_view fields = entry->content;
    std::optional<Element> number = TakeIf(fields, kInteger);
    if (!number || !IsTime(fields)) return Fail("a revoked entry does not read");
    const std::string_view serial = Minimal(number->content);
    // A critical entry extension not understood may change what the list
    // says of any entry, so each entry's are read.
    std::optional<TimePoint> when = TakeTime(fields);
    if (!when) return Fail("a revoked entry's date does not read");
    Result<long> reason = 0L;
    if (!fields.empty()) reason = ReadReason(fields);
    if (!reason) return Fail(std::move(reason.error()));
    // An entry that takes a certificate off the list says it is not
    // revoked (RFC 5280, 5.3.1).
    if (*reason == kRemoveFromCRL || wanted.count(serial) == 0 ||
        found.count(std::string(serial)) != 0) {
      continue;
    }
    found.emplace(std::string(serial), Entry{*when, ReasonName(*reason)});
  }
  return found;
}

std::string SerialOctets(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &der);
  if (length <= 0) return "";
  std::string_view whole(reinterpret_cast<const char*>(der),
                         static_cast<std::size_t>(length));
  std::optional<Element> element = Take(whole);
  std::string octets = element ? std::string(element->content) : "";
  OPENSSL_free(der);
  return octets;
}

}  // namespace ossimar
