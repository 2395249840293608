#include "progress/countdown.h"

#include <ostream>
#include <string>

#include "progress/erase_on_interrupt.h"

namespace ossimar {

// The line is redrawn after a carriage return and padded with spaces over
// what a longer earlier line left; erasing writes spaces over it. Unlike
// control sequences this reads the same on every terminal and console.
void WaitWithCountdown(Clock& clock, std::chrono::seconds wait, int attempt,
                       int attempts, std::ostream* terminal) {
  if (terminal == nullptr || wait.count() <= 0) {
    clock.SleepFor(wait);
    return;
  }
  EraseOnInterrupt guard;
  std::size_t drawn = 0;
  for (auto left = wait; left.count() > 0; left -= std::chrono::seconds(1)) {
    std::string line = "next check in " + std::to_string(left.count()) +
                       " s, attempt " + std::to_string(attempt) + " of " +
                       std::to_string(attempts);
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

}  // namespace ossimar
