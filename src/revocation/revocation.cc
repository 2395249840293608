#include "revocation/revocation.h"

#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "revocation/crl.h"
#include "util/spill_file.h"
#include "util/text.h"
#include "x509/certificate_facts.h"
#include "x509/crypto.h"

namespace ossimar {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

struct DistPointsFree {
  void operator()(CRL_DIST_POINTS* points) const {
    CRL_DIST_POINTS_free(points);
  }
};

// What `cert` says of the lists that answer for it: its kind, and the
// names of all its distribution points (RFC 5280, 4.2.1.13), which a
// list's issuing distribution point must name one of.
CertificateScope ScopeOf(X509* cert, CRL_DIST_POINTS* points) {
  CertificateScope scope;
  scope.ca = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
  const auto add = [&](const GENERAL_NAME* name) {
    unsigned char* der = nullptr;
    const int length = i2d_GENERAL_NAME(name, &der);
    if (length > 0) {
      scope.point_names.emplace_back(reinterpret_cast<const char*>(der),
                                     static_cast<std::size_t>(length));
    }
    OPENSSL_free(der);
  };
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    if (point->distpoint == nullptr) {
      for (int j = 0; j < sk_GENERAL_NAME_num(point->CRLissuer); ++j) {
        add(sk_GENERAL_NAME_value(point->CRLissuer, j));
      }
      continue;
    }
    if (point->distpoint->type == 0) {
      const GENERAL_NAMES* names = point->distpoint->name.fullname;
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        add(sk_GENERAL_NAME_value(names, j));
      }
      continue;
    }
    // Relative to the CRL issuer: the point's when it names one, else the
    // certificate's issuer.
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    for (int j = 0; j < sk_GENERAL_NAME_num(point->CRLissuer); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(point->CRLissuer, j);
      if (name->type == GEN_DIRNAME) {
        issuer = name->d.directoryName;
        break;
      }
    }
    if (DIST_POINT_set_dpname(point->distpoint, issuer) != 1) continue;
    GENERAL_NAME resolved{};
    resolved.type = GEN_DIRNAME;
    resolved.d.directoryName = point->distpoint->dpname;
    add(&resolved);
  }
  TakeCryptoError("");
  return scope;
}

// The http URLs among `points`. Only full names count, and lists for all
// reasons (RFC 5280, 4.2.1.13).
std::vector<std::string> HttpDistributionPoints(CRL_DIST_POINTS* points) {
  std::vector<std::string> urls;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points, i);
    if (point->distpoint == nullptr || point->distpoint->type != 0 ||
        point->reasons != nullptr) {
      continue;
    }
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                      static_cast<std::size_t>(ASN1_STRING_length(uri)));
      if (url.starts_with("http://") || url.starts_with("https://")) {
        urls.push_back(std::move(url));
      }
    }
  }
  return urls;
}

X509Ptr ParseDER(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (!cert) TakeCryptoError("");
  return cert;
}

std::string DER(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der),
                  static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// What one list is asked, and what it answered.
struct Asked {
  std::set<std::string> serials;
  // Each issuer that must have signed it (DER), and why it did not; empty
  // when it did.
  std::map<std::string, std::string> issuers;
  // The subjects that ask it, by their place, and why it does not answer
  // for those its scope does not take in.
  std::vector<std::size_t> askers;
  std::map<std::size_t, std::string> beyond;
  // Why the list could not be had or read; empty when it was.
  std::string why;
  // The entries of the serials asked for, by their minimal octets.
  std::map<std::string, RevocationList::Entry> revoked;
};

}  // namespace

std::vector<Finding> RevocationFindings(const RevocationVerdict& verdict,
                                        const RevocationSubject& subject,
                                        const std::string& whose,
                                        const std::string& revoked_code,
                                        const std::string& fix) {
  switch (verdict.state) {
    case RevocationVerdict::State::kGood:
      return {};
    case RevocationVerdict::State::kRevoked:
      return {{Finding::Severity::kError, revoked_code,
               whose + " (serial " + subject.serial_hex + ") was revoked on " +
                   RFC3339(verdict.revoked_at) + " (reason " + verdict.reason +
                   "): " + fix}};
    case RevocationVerdict::State::kUnknown:
      break;
  }
  return {{Finding::Severity::kWarning, "revocation-unknown",
           "cannot tell whether " + whose + " (serial " + subject.serial_hex +
               ") is revoked: " + verdict.why}};
}

TimeLimits RevocationFetchLimits() {
  return TimeLimits{.connect = std::chrono::seconds(10),
                    .total = std::chrono::seconds(60),
                    .stall = std::chrono::seconds(0)};
}

std::optional<RevocationSubject> RevocationSubjectOf(
    X509* cert, const std::vector<X509*>& others, X509_STORE* roots) {
  std::unique_ptr<CRL_DIST_POINTS, DistPointsFree> points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(
          cert, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return std::nullopt;
  std::vector<std::string> urls = HttpDistributionPoints(points.get());
  if (urls.empty()) return std::nullopt;
  RevocationSubject subject;
  subject.urls = std::move(urls);
  subject.scope = ScopeOf(cert, points.get());
  subject.serial = SerialOctets(cert);
  // As every report shows a serial: without the octet that DER puts in
  // front of a first octet of 0x80 or more.
  std::string_view magnitude = subject.serial;
  if (magnitude.size() > 1 && magnitude[0] == '\0') magnitude.remove_prefix(1);
  subject.serial_hex = Hex(magnitude);
  for (X509* other : others) {
    if (X509_check_issued(other, cert) != X509_V_OK) continue;
    EVP_PKEY* key = X509_get0_pubkey(other);
    if (key != nullptr && X509_verify(cert, key) == 1) {
      subject.issuer_der = std::make_shared<const std::string>(DER(other));
      break;
    }
  }
  if (!subject.issuer_der && roots != nullptr) {
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509* issuer = nullptr;
    if (ctx && X509_STORE_CTX_init(ctx.get(), roots, cert, nullptr) == 1 &&
        X509_STORE_CTX_get1_issuer(&issuer, ctx.get(), cert) == 1) {
      X509Ptr owned(issuer);
      EVP_PKEY* key = X509_get0_pubkey(issuer);
      if (key != nullptr && X509_verify(cert, key) == 1) {
        subject.issuer_der = std::make_shared<const std::string>(DER(issuer));
      }
    }
  }
  TakeCryptoError("");
  return subject;
}

bool MayNameDistributionPoints(std::string_view der) {
  // The extension's OID, 2.5.29.31, as DER writes it.
  return der.find(std::string_view("\x06\x03\x55\x1d\x1f", 5)) !=
         std::string_view::npos;
}

std::optional<RevocationSubject> RevocationSubjectOf(
    const std::string& cert_der, const std::vector<std::string>& others_der,
    X509_STORE* roots) {
  if (!MayNameDistributionPoints(cert_der)) return std::nullopt;
  X509Ptr cert = ParseDER(cert_der);
  if (!cert) return std::nullopt;
  std::vector<X509Ptr> owned;
  std::vector<X509*> others;
  for (const std::string& der : others_der) {
    if (der == cert_der) continue;
    if (X509Ptr other = ParseDER(der)) {
      others.push_back(other.get());
      owned.push_back(std::move(other));
    }
  }
  return RevocationSubjectOf(cert.get(), others, roots);
}

struct KeptRevocationLists::Kept {
  // Why the list could not be had or read; empty when it was.
  std::string why;
  // Where the list's DER bytes were set aside in the run's file; when the
  // file could not take them, the list itself.
  const SpillFile* file = nullptr;
  std::optional<SpillRange> spilled;
  std::optional<RevocationList> held;
  // Why each issuer (DER) it was checked for cannot trust it; empty when
  // it can.
  std::map<std::string, std::string> distrust;

  // The list, read in place where it was kept; mapped until the last copy
  // of it goes.
  Result<RevocationList> Open() const {
    if (held) return *held;
    Result<std::shared_ptr<const SpillMapping>> mapped = file->Map(*spilled);
    if (!mapped) return Fail(std::move(mapped.error()));
    const std::string_view der = (*mapped)->bytes();
    return RevocationList::ReadInPlace(der, std::move(*mapped));
  }
};

KeptRevocationLists::KeptRevocationLists()
    : KeptRevocationLists(TemporaryFolder()) {}

KeptRevocationLists::KeptRevocationLists(std::string folder)
    : folder_(std::move(folder)) {}

KeptRevocationLists::~KeptRevocationLists() = default;

KeptRevocationLists::Kept* KeptRevocationLists::Find(const std::string& url) {
  const auto found = by_url_.find(url);
  return found == by_url_.end() ? nullptr : found->second.get();
}

void KeptRevocationLists::KeepFailure(const std::string& url, std::string why) {
  auto kept = std::make_unique<Kept>();
  kept->why = std::move(why);
  by_url_[url] = std::move(kept);
}

void KeptRevocationLists::KeepList(
    const std::string& url, const RevocationList& list,
    std::map<std::string, std::string> distrust) {
  auto kept = std::make_unique<Kept>();
  kept->distrust = std::move(distrust);
  // A run that reads many large lists must not hold them all: what is kept
  // in memory is only what no file can take (no temporary folder, a full
  // disk), as before lists were set aside. All go to one file, so that a
  // fleet that names many lists does not hold an open file for each.
  if (!spill_) {
    Result<SpillFile> created = SpillFile::Create(folder_);
    if (created) spill_ = std::make_unique<SpillFile>(std::move(*created));
  }
  if (spill_) {
    Result<SpillRange> spilled = spill_->Append(list.der());
    if (spilled) {
      kept->file = spill_.get();
      kept->spilled = *spilled;
    }
  }
  if (!kept->spilled) kept->held.emplace(list);
  by_url_[url] = std::move(kept);
}

namespace {

std::vector<RevocationVerdict> LookUp(
    HTTPClient& client, const std::vector<const RevocationSubject*>& subjects,
    int parallel, TimePoint now, KeptRevocationLists* kept) {
  // What each distinct list is asked: by which subjects, for which
  // serials, signed by which issuers.
  std::vector<std::string> urls;
  std::map<std::string, Asked> asked;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    for (const std::string& url : subjects[i]->urls) {
      auto [it, added] = asked.try_emplace(url);
      if (added) urls.push_back(url);
      it->second.serials.insert(subjects[i]->serial);
      it->second.askers.push_back(i);
      if (subjects[i]->issuer_der) {
        it->second.issuers.emplace(*subjects[i]->issuer_der, std::string());
      }
    }
  }
  // Checks `list` for what `entry` asks of it. Whether an issuer can trust
  // it is taken from `distrust` where decided before, and kept there.
  const auto search = [&](Asked& entry, const std::string& url,
                          const RevocationList& list,
                          std::map<std::string, std::string>& distrust) {
    for (auto& [issuer_der, why] : entry.issuers) {
      if (const auto decided = distrust.find(issuer_der);
          decided != distrust.end()) {
        why = decided->second;
        continue;
      }
      X509Ptr issuer = ParseDER(issuer_der);
      Status verified =
          issuer ? list.Verify(issuer.get(), now)
                 : Status(Fail("the issuer's certificate does not read"));
      if (!verified) {
        why = url + " cannot be trusted: " + verified.error().message();
      }
      distrust.emplace(issuer_der, why);
    }
    for (std::size_t i : entry.askers) {
      Status covered = list.Covers(subjects[i]->scope);
      if (!covered) {
        entry.beyond[i] =
            url + " covers another scope: " + covered.error().message();
      }
    }
    Result<std::map<std::string, RevocationList::Entry>> found =
        list.FindAll(entry.serials);
    if (!found) {
      entry.why = url + " cannot be read: " + found.error().message();
      return;
    }
    entry.revoked = std::move(*found);
  };
  const auto failed = [&](Asked& entry, const std::string& url,
                          std::string why) {
    if (kept != nullptr) kept->KeepFailure(url, why);
    entry.why = std::move(why);
  };

  std::vector<Request> requests;
  std::vector<std::string> sent;
  for (const std::string& url : urls) {
    Asked& entry = asked[url];
    if (KeptRevocationLists::Kept* earlier =
            kept != nullptr ? kept->Find(url) : nullptr) {
      if (!earlier->why.empty()) {
        entry.why = earlier->why;
        continue;
      }
      // Read where it was kept, and let go once searched.
      Result<RevocationList> list = earlier->Open();
      if (!list) {
        entry.why =
            Quote(url) + " cannot be read again: " + list.error().message();
      } else {
        search(entry, Quote(url), *list, earlier->distrust);
      }
      continue;
    }
    Result<Request> request = NewRequest("GET", url, "");
    if (!request) {
      failed(entry, url,
             "cannot fetch " + Quote(url) + ": " + request.error().message());
      continue;
    }
    request->limits = RevocationFetchLimits();
    request->max_body_bytes = kMaxRevocationListBytes;
    requests.push_back(std::move(*request));
    sent.push_back(url);
  }
  // Each list is read, checked and searched as it comes in, and let go
  // then: one kept for a later look-up is set aside first.
  client.DoEach(
      requests, parallel,
      [&](std::size_t i, Result<Response> answer) {
        Asked& entry = asked[sent[i]];
        const std::string url = Quote(sent[i]);
        if (!answer) {
          failed(entry, sent[i],
                 "cannot fetch " + url + ": " + answer.error().message());
          return;
        }
        if (answer->status_code != 200) {
          failed(entry, sent[i],
                 url + " answered " + std::to_string(answer->status_code));
          return;
        }
        Result<RevocationList> list =
            RevocationList::Read(std::move(answer->body));
        if (!list) {
          failed(entry, sent[i], url + " holds " + list.error().message());
          return;
        }
        std::map<std::string, std::string> distrust;
        search(entry, url, *list, distrust);
        if (kept == nullptr) return;
        if (entry.why.empty()) {
          kept->KeepList(sent[i], *list, std::move(distrust));
        } else {
          kept->KeepFailure(sent[i], entry.why);
        }
      },
      {});

  std::vector<RevocationVerdict> verdicts(subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const RevocationSubject& subject = *subjects[i];
    RevocationVerdict& verdict = verdicts[i];
    std::string first_why;
    for (const std::string& url : subject.urls) {
      const Asked& entry = asked[url];
      std::string why = entry.why;
      if (why.empty() && !subject.issuer_der) {
        why = "the certificate came without the issuer that signs " +
              Quote(url);
      }
      if (why.empty()) why = entry.issuers.at(*subject.issuer_der);
      if (why.empty()) {
        const auto beyond = entry.beyond.find(i);
        if (beyond != entry.beyond.end()) why = beyond->second;
      }
      if (why.empty()) {
        auto listed = entry.revoked.find(std::string(Minimal(subject.serial)));
        if (listed != entry.revoked.end()) {
          verdict.state = RevocationVerdict::State::kRevoked;
          verdict.revoked_at = listed->second.revoked_at;
          verdict.reason = listed->second.reason;
          break;
        }
      }
      if (!why.empty() && first_why.empty()) first_why = why;
    }
    if (verdict.state == RevocationVerdict::State::kRevoked) continue;
    if (first_why.empty()) {
      verdict.state = RevocationVerdict::State::kGood;
    } else {
      verdict.why = first_why;
    }
  }
  return verdicts;
}

}  // namespace

std::vector<RevocationVerdict> CheckRevocation(
    HTTPClient& client, const std::vector<const RevocationSubject*>& subjects,
    int parallel, TimePoint now) {
  return LookUp(client, subjects, parallel, now, nullptr);
}

std::vector<RevocationVerdict> CheckRevocation(
    HTTPClient& client, const std::vector<const RevocationSubject*>& subjects,
    int parallel, TimePoint now, KeptRevocationLists& kept) {
  return LookUp(client, subjects, parallel, now, &kept);
}

}  // namespace ossimar
