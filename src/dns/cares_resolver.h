#pragma once

#include <memory>
#include <string>

#include "dns/resolver.h"
#include "util/error.h"

namespace ossimar {

/// How long c-ares waits for the first answer to a question from one
/// server, and how often it asks each server. It doubles the wait on each
/// round over the servers, so a question ends within
/// kDnsTimeoutMs * (1 + 2) = 3 s for each server that does not answer.
inline constexpr int kDnsTimeoutMs = 1000;
inline constexpr int kDnsTries = 2;
/// While its servers have replied to none of its questions (no answer,
/// NXDOMAIN, SERVFAIL or REFUSED yet), a resolver that has had this many
/// questions without any answer at all (time-out, no server reachable)
/// asks nothing more of them: each question left fails at once, saying
/// so, instead of waiting out its own time-out behind a server that is
/// down. Once a server has replied, a question without an answer fails
/// alone (its name's zone may be silent) and the others are still asked.
inline constexpr int kDnsGiveUpAfter = 32;

/// A Resolver over c-ares. `server` empty: the system's resolver
/// configuration (/etc/resolv.conf on Linux); otherwise exactly one server
/// as "IP" or "IP:PORT", an IPv6 address in brackets ("[::1]:5353").
/// With one server, SERVFAIL and REFUSED fail a question at once and say
/// so; with several, c-ares asks the next one instead. Fails when the
/// server is not such an address or c-ares cannot start.
Result<std::unique_ptr<Resolver>> NewCaresResolver(const std::string& server);

}  // namespace ossimar
