// Checks of the dates of every certificate in the chain, root included.

#include <openssl/asn1.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "check/checker.h"
#include "expiry/expiry.h"

namespace ossimar {
namespace {

constexpr long kDay = 24 * 60 * 60;
// A certificate not yet valid for at most this long is usually one just
// issued by a CA whose clock runs a little ahead.
constexpr long kNotYetValidGrace = kDay;

struct AsnTimeFree {
  void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
};

// Seconds from `from` to `to`, or nothing when a date is unreadable.
std::optional<long> SecondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, from, to) != 1) return std::nullopt;
  return static_cast<long>(days) * kDay + seconds;
}

}  // namespace

void Checker::CheckDates() {
  std::unique_ptr<ASN1_TIME, AsnTimeFree> now(ASN1_TIME_set(nullptr, now_));
  if (!now) return;
  // The root too: clients refuse a chain whose root is out of date, even
  // a root of their own store.
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    X509* cert = chain_[i].get();
    const bool root = i >= below_root_;
    std::string label = Label(cert);
    if (root) {
      label = PositionOf(cert) > 0
                  ? "the root " + label
                  : "the root \"" + NameOf(cert) + "\" of this machine's store";
    }
    const ASN1_TIME* not_before = X509_get0_notBefore(cert);
    const ASN1_TIME* not_after = X509_get0_notAfter(cert);
    const std::string renew =
        i == 0 ? "renew it"
        : root ? "get the CA's chain to its current root"
               : "get the CA's current intermediate certificate";
    const std::optional<long> to_start = SecondsBetween(now.get(), not_before);
    const std::optional<long> to_end = SecondsBetween(now.get(), not_after);
    if (!to_start || !to_end) {
      Error("cert-dates-unreadable", label + " has unreadable dates; " + renew);
    } else if (*to_start > kNotYetValidGrace) {
      Error("cert-not-yet-valid",
            label + " is not valid before " + DateText(not_before) +
                "; browsers refuse it until then (or check this machine's "
                "clock)");
    } else if (*to_start > 0) {
      Warn("cert-not-yet-valid",
           label + " becomes valid on " + DateText(not_before) +
               ", in less than a day; browsers refuse it until then");
    } else if (*to_end < 0) {
      Error("cert-expired",
            label + " expired on " + DateText(not_after) + "; " + renew);
    } else if (std::chrono::seconds(*to_end) <=
               WarningWindow(ExpiryPolicy{},
                             std::chrono::seconds(*to_end - *to_start))) {
      // The same window as status: a share of a short lifetime.
      Warn("cert-expiring", label + " expires on " + DateText(not_after) +
                                ", in " +
                                SpanText(std::chrono::seconds(*to_end)) + "; " +
                                renew + " soon");
    }
  }
}

}  // namespace ossimar
