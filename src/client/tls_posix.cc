#include "client/tls.h"

namespace ossimar {

long PlatformSSLOptions() { return 0; }

}  // namespace ossimar
