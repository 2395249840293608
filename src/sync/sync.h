#pragma once

#include <openssl/x509.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "audit/audit_log.h"
#include "client/http_client.h"
#include "client/time_limits.h"
#include "fleet/fleet_file.h"
#include "input/console.h"
#include "lock/fleet_lock.h"
#include "sync/rate.h"
#include "sync/retry.h"
#include "util/error.h"

namespace ossimar {

/// What a sync run did, for metrics.
struct SyncTally {
  /// The data centre was found and the tenants looked at: the run has
  /// started, and the fields below are filled when it reports.
  bool started = false;
  /// How many tenants ended with each action ("upload") and result
  /// ("ok"), as the JSON Lines name them.
  std::map<std::pair<std::string, std::string>, int> tenants{};
  /// Certificate requests sent, retries included.
  int certificate_requests = 0;
};

/// How sync runs.
struct SyncOptions {
  /// Look and report what would be done; send nothing, ask nothing.
  bool dry_run = false;
  /// At most this many requests at once (1 to 256).
  int parallel = 16;
  /// Wait until every changed tenant's endpoint serves the change.
  bool verify_success = true;
  /// Print JSON Lines on the output stream; log lines go to the error
  /// stream then.
  bool json = false;
  /// Under each tenant with a change to make, what is served now and what
  /// will be; JSON Lines gain "served" and "file".
  bool plan = false;
  /// Look the served certificates and the files' up in their CAs'
  /// revocation lists: a revoked one is replaced, never uploaded.
  bool revocation = true;
  /// Verification: checks after the first one, and the wait before each.
  int retries = 10;
  int delay_seconds = 60;
  /// How long each probe of a branded endpoint may take.
  TimeLimits probe_limits = ProbeLimits();
  /// When set, filled with what the run did.
  SyncTally* tally = nullptr;
  /// When set, each attempt of a certificate request gets a record before
  /// it leaves and one of its answer as that comes in (and one written as
  /// a signal ends the run while it has none); a record that cannot be
  /// written stops the run from sending more, that attempt included.
  AuditLog* audit_log = nullptr;
  /// When set, certificate requests leave no faster than this.
  std::optional<SendRate> rate{};
  /// When set, the fleet file to lock while the run acts, so that another
  /// run on it waits (at most `lock_wait`) and then plans afresh.
  std::string lock_path{};
  std::chrono::seconds lock_wait = kFleetLockWait;
};

/// Exit status of a dry run that found changes to make and no failure.
inline constexpr int kExitChangesPending = 3;

/// Brings every tenant of `fleet` to the certificate its entry names:
/// looks at each branded endpoint first, then signs in (only when some
/// tenant needs a change) and sends the certificate requests that differ,
/// retrying transient failures, then verifies them in shared rounds and
/// reports one line (or JSON object) per tenant and a count. Returns the
/// exit status: 0 when every tenant ends where the file says, 1 when one
/// failed, 3 for a dry run with changes pending. What the endpoints serve
/// is always judged against this machine's trust store, whatever `client`
/// checks of its own. Fails as a whole when the
/// data centre cannot be found, or when no password can be had or signing
/// in fails (having reported each tenant with a request to send as failed,
/// nothing sent, and the count). File checks use
/// `roots`; jitter comes from `random`, time and waits from the console's
/// clock.
Result<int> syncFleet(HTTPClient& client, const Fleet& fleet,
                      const SyncOptions& options, const Console& console,
                      X509_STORE* roots, Random& random = SystemRandom());

}  // namespace ossimar
