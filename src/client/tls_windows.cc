#include "client/tls.h"

namespace ossimar {

// Schannel fails a certificate whose revocation cannot be checked (no list
// named, or the list out of reach); check where possible, but do not fail
// for that alone.
long PlatformSSLOptions() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

}  // namespace ossimar
