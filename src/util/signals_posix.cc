#include "util/signals_posix.h"

namespace ossimar {

void SignalHandlers::Install(std::span<const int> signals,
                             void (*handler)(int)) {
  count_ = signals.size() < kMaxSignals ? signals.size() : kMaxSignals;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < count_; ++i) {
    sigaddset(&action.sa_mask, signals[i]);
  }
  for (std::size_t i = 0; i < count_; ++i) {
    signals_[i] = signals[i];
    installed_[i] = sigaction(signals_[i], nullptr, &previous_[i]) == 0 &&
                    previous_[i].sa_handler != SIG_IGN &&
                    sigaction(signals_[i], &action, nullptr) == 0;
  }
}

void SignalHandlers::Restore() {
  for (std::size_t i = 0; i < count_; ++i) {
    if (installed_[i]) sigaction(signals_[i], &previous_[i], nullptr);
  }
}

void SignalHandlers::PassOn(int number) {
  // Only what is safe in a signal handler: sigaction and raise.
  for (std::size_t i = 0; i < count_; ++i) {
    if (signals_[i] == number) sigaction(number, &previous_[i], nullptr);
  }
  // Delivered once the handler returns, with the earlier disposition.
  raise(number);
}

}  // namespace ossimar
