#pragma once

#include <cstddef>

namespace ossimar {

/// While one lives, a signal that ends the process (Ctrl+C, a hang-up, a
/// termination request) first blanks the start of standard error's current
/// line, as many columns as last set and the terminal's "^C" after them,
/// and returns the cursor to the line's start; the signal then takes the
/// course it had before.
class EraseOnInterrupt {
 public:
  EraseOnInterrupt();
  ~EraseOnInterrupt();
  EraseOnInterrupt(const EraseOnInterrupt&) = delete;
  EraseOnInterrupt& operator=(const EraseOnInterrupt&) = delete;

  /// How many columns an interrupt blanks (at most 255).
  void SetColumns(std::size_t columns);
};

}  // namespace ossimar
