#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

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

  /// Checks that `issuer` signed the list (its name, its key, and its key
  /// usage when it has one) and that the list is current at `now`:
  /// thisUpdate not in the future, nextUpdate not past.
  Status Verify(X509* issuer, TimePoint now) const;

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

  // The DER bytes, where they stay when the list is moved or copied; the
  // views below point into them.
  std::shared_ptr<const SecretString> der_;
  std::string_view tbs_;
  std::string_view tbs_algorithm_;
  std::string_view algorithm_;
  std::string_view signature_;
  std::string_view issuer_;
  std::string_view entries_;
  // Why the list cannot answer for every certificate of its issuer (a
  // delta list, a limited scope, a critical extension not understood);
  // empty when it can.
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
