#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "util/clock.h"

namespace ossimar {

/// Waits `wait` on `clock` before attempt `attempt` of `attempts` (counted
/// from 1). When `terminal` is not null, the line "next check in N s,
/// attempt A of T" is shown there meanwhile, redrawn in place once a
/// second, and erased before this returns; a signal that ends the process
/// meanwhile (Ctrl+C) erases it too before the process ends as usual.
void WaitWithCountdown(Clock& clock, std::chrono::seconds wait, int attempt,
                       int attempts, std::ostream* terminal);

/// As WaitWithCountdown, for a check of many domains at once: the line
/// reads "next check in N s, round R of T, P pending".
void WaitWithRoundCountdown(Clock& clock, std::chrono::seconds wait, int round,
                            int rounds, int pending, std::ostream* terminal);

/// As WaitWithCountdown, for a wait before the next request: the line
/// reads "next request in N s: WHY".
void WaitWithReason(Clock& clock, std::chrono::seconds wait,
                    const std::string& why, std::ostream* terminal);

}  // namespace ossimar
