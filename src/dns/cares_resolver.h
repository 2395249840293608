#pragma once

#include <memory>
#include <string>

#include "dns/resolver.h"
#include "util/error.h"

namespace ossimar {

/// A resolver over c-ares: the system's resolver configuration when
/// `server` is empty, else only that server ("IP" or "IP:PORT", IPv6 in
/// brackets).
Result<std::unique_ptr<Resolver>> NewCaresResolver(const std::string& server);

}  // namespace ossimar
