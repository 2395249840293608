#pragma once

#include <signal.h>

#include <cstddef>
#include <span>

namespace ossimar {

/// One handler in place of the earlier dispositions of a few signals, and
/// the way back to them. Kept in static storage: its handler finds it
/// there, and restoring is safe inside that handler.
class SignalHandlers {
 public:
  /// Puts `handler` in place for each of `signals` (at most kMaxSignals)
  /// that is not ignored (an ignored signal ends nothing), with all of
  /// them blocked while it runs.
  void Install(std::span<const int> signals, void (*handler)(int));

  /// Puts back the earlier disposition of every signal Install replaced.
  void Restore();

  /// From within the handler: puts back the earlier disposition of
  /// `number` and raises it again, so that the signal takes the course it
  /// had before once the handler returns.
  void PassOn(int number);

  static constexpr std::size_t kMaxSignals = 4;

 private:
  int signals_[kMaxSignals] = {};
  struct sigaction previous_[kMaxSignals] = {};
  bool installed_[kMaxSignals] = {};
  std::size_t count_ = 0;
};

}  // namespace ossimar
