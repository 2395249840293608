#include "progress/countdown.h"

#include <functional>
#include <ostream>
#include <string>

#include "progress/erase_on_interrupt.h"

namespace ossimar {
namespace {

// The line is redrawn after a carriage return and padded with spaces over
// what a longer earlier line left; erasing writes spaces over it. Unlike
// control sequences this reads the same on every terminal and console.
// `line_for` gives the line to show with so many seconds left.
void WaitShowing(Clock& clock, std::chrono::seconds wait,
                 const std::function<std::string(long long)>& line_for,
                 std::ostream* terminal) {
  if (terminal == nullptr || wait.count() <= 0) {
    clock.SleepFor(wait);
    return;
  }
  EraseOnInterrupt guard;
  std::size_t drawn = 0;
  for (auto left = wait; left.count() > 0; left -= std::chrono::seconds(1)) {
    std::string line = line_for(static_cast<long long>(left.count()));
    const std::size_t length = line.size();
    if (length < drawn) line.append(drawn - length, ' ');
    if (length > drawn) {
      drawn = length;
      guard.SetColumns(drawn);
    }
    *terminal << '\r' << line << std::flush;
    clock.SleepFor(std::chrono::seconds(1));
  }
  *terminal << '\r' << std::string(drawn, ' ') << '\r' << std::flush;
}

}  // namespace

void WaitWithCountdown(Clock& clock, std::chrono::seconds wait, int attempt,
                       int attempts, std::ostream* terminal) {
  WaitShowing(
      clock, wait,
      [&](long long left) {
        return "next check in " + std::to_string(left) + " s, attempt " +
               std::to_string(attempt) + " of " + std::to_string(attempts);
      },
      terminal);
}

void WaitWithRoundCountdown(Clock& clock, std::chrono::seconds wait, int round,
                            int rounds, int pending, std::ostream* terminal) {
  WaitShowing(
      clock, wait,
      [&](long long left) {
        return "next check in " + std::to_string(left) + " s, round " +
               std::to_string(round) + " of " + std::to_string(rounds) + ", " +
               std::to_string(pending) + " pending";
      },
      terminal);
}

void WaitWithReason(Clock& clock, std::chrono::seconds wait,
                    const std::string& why, std::ostream* terminal) {
  WaitShowing(
      clock, wait,
      [&](long long left) {
        return "next request in " + std::to_string(left) + " s: " + why;
      },
      terminal);
}

}  // namespace ossimar
