#include "util/clock.h"

#include <thread>

namespace ossimar {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now();
  }
  void SleepFor(std::chrono::seconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  void SleepForMillis(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace ossimar
