#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// What decides whether a list's scope takes a certificate in (RFC 5280,
/// 6.3.3): the kind of certificate, and where it says its lists are.
struct CertificateScope {
  /// Its basic constraints say it is a CA's.
  bool ca = false;
  /// Each name of its CRL distribution points, as a DER GeneralName: the
  /// full names as written, a name relative to the CRL issuer appended to
  /// that issuer's name as a directoryName, and the CRL issuer's names of
  /// a point that names no distribution point.
  std::vector<std::string> point_names;
};

/// A certificate revocation list (RFC 5280, section 5), read in place: the
/// entries stay in the DER bytes and are walked when a serial is looked
/// up, so a list of tens of megabytes costs about its own size.
class RevocationList {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  /// One revoked certificate's entry.
  struct Entry {
    TimePoint revoked_at;
    /// The entry's reason code (RFC 5280, 5.3.1) by its name, such as
    /// "keyCompromise"; "unspecified" when the entry gives none.
    std::string reason;
  };

  /// Reads `bytes`, a DER list or the first "X509 CRL" block of a PEM
  /// text. Only the structure is checked here; Verify checks the rest.
  static Result<RevocationList> Read(SecretString bytes);
  /// Reads the DER list `der` where it lies: `owner` keeps those bytes
  /// readable (a mapped file, say) for as long as the list or a copy lives.
  static Result<RevocationList> ReadInPlace(std::string_view der,
                                            std::shared_ptr<const void> owner);

  /// The list's DER bytes (a PEM text's, decoded), as ReadInPlace takes
  /// them.
  std::string_view der() const { return der_; }

  /// Checks that `issuer` signed the list (its name, its key, and its key
  /// usage when it has one) and that the list is current at `now`:
  /// thisUpdate not in the future, nextUpdate not past. A list that
  /// cannot answer for any certificate of its issuer in full (a delta, a
  /// list of some reasons or of attribute certificates, an indirect list,
  /// a critical extension not understood) fails too.
  Status Verify(X509* issuer, TimePoint now) const;

  /// Checks that the list's scope takes in a certificate of `cert`'s: that
  /// its issuing distribution point, when it names one, names one of the
  /// certificate's, and that it holds certificates of its kind (those of
  /// end entities, or of CAs). Says why not when it does not.
  Status Covers(const CertificateScope& cert) const;

  /// The entry for the certificate whose serial number has the content
  /// octets `serial` (the INTEGER's bytes, without tag and length).
  Result<std::optional<Entry>> Find(std::string_view serial) const;

  /// The entries for any of `serials` (as Find takes them), in one walk
  /// of the list, by serial.
  Result<std::map<std::string, Entry>> FindAll(
      const std::set<std::string>& serials) const;

  TimePoint this_update() const { return this_update_; }
  std::optional<TimePoint> next_update() const { return next_update_; }

 private:
  RevocationList() = default;

  // What keeps the DER bytes where they are when the list is moved or
  // copied; the views below point into them.
  std::shared_ptr<const void> owner_;
  std::string_view der_;
  std::string_view tbs_;
  std::string_view tbs_algorithm_;
  std::string_view algorithm_;
  std::string_view signature_;
  std::string_view issuer_;
  // The names of the distribution point that the issuing distribution
  // point names, each a DER GeneralName; empty when it names none.
  std::vector<std::string> point_names_;
  bool only_user_ = false;
  bool only_ca_ = false;
  std::string_view entries_;
  // Why the list cannot answer for any certificate of its issuer in full
  // (a delta list, some reasons only, a critical extension not
  // understood); empty when it can.
  std::string partial_;
  TimePoint this_update_;
  std::optional<TimePoint> next_update_;
};

/// `serial`'s content octets without the leading octets DER drops, as the
/// keys of FindAll's answer.
std::string_view Minimal(std::string_view serial);

/// The content octets of `cert`'s serial number, as Find takes them.
std::string SerialOctets(X509* cert);

}  // namespace ossimar
