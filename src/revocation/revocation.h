#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "findings/finding.h"
#include "revocation/crl.h"

namespace ossimar {

/// What it takes to look a certificate up in its CA's revocation lists.
struct RevocationSubject {
  /// The http URLs of its CRL distribution points, in its order.
  std::vector<std::string> urls;
  /// Its serial number's content octets, and the same as reports show it.
  std::string serial;
  std::string serial_hex;
  /// Its issuer's certificate (DER), as it came with it: the one the list
  /// must be signed by. Null when none that signed it came along.
  std::shared_ptr<const std::string> issuer_der;
  /// What decides which lists answer for it: its kind and the names of
  /// all its distribution points.
  CertificateScope scope;
};

/// Whether a certificate is revoked, as its revocation list says.
struct RevocationVerdict {
  enum class State { kGood, kRevoked, kUnknown };
  State state = State::kUnknown;
  /// When revoked: since when, and why (the entry's reason by its name).
  std::chrono::system_clock::time_point revoked_at{};
  std::string reason{};
  /// When unknown: why the list could not answer.
  std::string why{};
};

/// The findings of what `verdict` says of a certificate: an error
/// `revoked_code` when revoked, a warning "revocation-unknown" when its
/// lists could not tell. `whose` names the certificate ("the served
/// certificate"); `fix` follows the revocation.
std::vector<Finding> RevocationFindings(const RevocationVerdict& verdict,
                                        const RevocationSubject& subject,
                                        const std::string& whose,
                                        const std::string& revoked_code,
                                        const std::string& fix);

/// A revocation list is fetched within these limits, and no larger.
TimeLimits RevocationFetchLimits();
inline constexpr std::size_t kMaxRevocationListBytes = std::size_t{64} << 20;

/// The subject of `cert`, whose issuer is sought among `others` (the
/// certificates presented or filed with it), then among the trusted roots
/// of `roots` when given (a leaf a root signed itself comes without it);
/// nothing when it names no http distribution point.
std::optional<RevocationSubject> RevocationSubjectOf(
    X509* cert, const std::vector<X509*>& others, X509_STORE* roots);

/// Whether the DER certificate `der` may name distribution points: false
/// when its bytes do not hold the extension's OID at all, which most
/// certificates of a fleet may not, and which spares parsing them.
bool MayNameDistributionPoints(std::string_view der);

/// The same, for DER certificates.
std::optional<RevocationSubject> RevocationSubjectOf(
    const std::string& cert_der, const std::vector<std::string>& others_der,
    X509_STORE* roots);

class RevocationList;
class SpillFile;

/// The revocation lists that one look-up fetched, kept for the next ones
/// of the same run, so that a run that looks at its fleet a part at a time
/// fetches each list once and has one answer from it: each list that was
/// read, with whether each issuer it was asked for can trust it (decided
/// when it was read), and why each other could not be had or read. A list
/// read is set aside in the run's one temporary file and read in place
/// from there when a later look-up asks, so that what a run holds is the
/// lists still arriving, not all it has read, and one open file however
/// many it has read; where the file cannot take a list, it is kept in
/// memory.
class KeptRevocationLists {
 public:
  /// Sets the lists aside in the system's temporary folder.
  KeptRevocationLists();
  /// Sets them aside in `folder`.
  explicit KeptRevocationLists(std::string folder);
  ~KeptRevocationLists();
  KeptRevocationLists(const KeptRevocationLists&) = delete;
  KeptRevocationLists& operator=(const KeptRevocationLists&) = delete;

  struct Kept;
  /// What was kept of the list at `url`; null when nothing was.
  Kept* Find(const std::string& url);
  /// Keeps why the list at `url` could not be had or read.
  void KeepFailure(const std::string& url, std::string why);
  /// Keeps the list read from `url`, and `distrust`: for each issuer
  /// (DER) it was checked for, why that one cannot trust it (empty when
  /// it can).
  void KeepList(const std::string& url, const RevocationList& list,
                std::map<std::string, std::string> distrust);

 private:
  std::string folder_;
  // The one file all kept lists are set aside in; made with the first.
  std::unique_ptr<SpillFile> spill_;
  std::map<std::string, std::unique_ptr<Kept>> by_url_;
};

/// Looks every subject up: each distinct URL among them is fetched once,
/// at most `parallel` at once, within RevocationFetchLimits and
/// kMaxRevocationListBytes, and each list read and checked once for each
/// issuer that must have signed it. Verdicts in the order of `subjects`;
/// a subject whose lists all answer "not revoked" is good, one listed in
/// any is revoked, and otherwise unknown with the first reason. A list
/// whose scope does not take a subject in (another distribution point,
/// another kind of certificate) cannot tell for it.
std::vector<RevocationVerdict> CheckRevocation(
    HTTPClient& client, const std::vector<const RevocationSubject*>& subjects,
    int parallel, std::chrono::system_clock::time_point now);

/// The same, taking from `kept` what earlier look-ups of the run fetched
/// and keeping there what this one fetches.
std::vector<RevocationVerdict> CheckRevocation(
    HTTPClient& client, const std::vector<const RevocationSubject*>& subjects,
    int parallel, std::chrono::system_clock::time_point now,
    KeptRevocationLists& kept);

}  // namespace ossimar
