#pragma once

#include <chrono>

namespace ossimar {

/// Time as the program sees it: the wall clock that stamps log lines, and
/// the waits between verification attempts. Tests pass a fake that records
/// each wait and moves its time forward by it instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The current wall-clock time.
  virtual std::chrono::system_clock::time_point Now() = 0;
  /// Blocks the calling thread for `duration`.
  virtual void SleepFor(std::chrono::seconds duration) = 0;
  /// Blocks for `duration`, finer than a second where the clock can; this
  /// version waits the whole seconds that cover it.
  virtual void SleepForMillis(std::chrono::milliseconds duration) {
    SleepFor(std::chrono::ceil<std::chrono::seconds>(duration));
  }
};

/// The system's clock; the one every real run uses.
Clock& SystemClock();

}  // namespace ossimar
