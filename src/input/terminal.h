#pragma once

#include <optional>

#include "util/error.h"

namespace ossimar {

/// The console that standard input is attached to, as the password prompt
/// needs it.
class Terminal {
 public:
  virtual ~Terminal() = default;

  /// Whether standard input is a terminal (a console on Windows) that a
  /// password could be typed at: a run without one cannot ask.
  [[nodiscard]] virtual bool IsTerminal() const = 0;
  /// Switches echo and line editing off. Fails with the system's error
  /// when standard input is not a terminal.
  virtual Status EnterPasswordMode() = 0;
  /// Reads one byte; std::nullopt at end of input.
  virtual Result<std::optional<unsigned char>> ReadByte() = 0;
  /// Puts back the mode that EnterPasswordMode found. Safe to call when the
  /// mode was never changed.
  virtual void Restore() = 0;
  /// Whether a line feed ends the entry (POSIX terminals) or is ignored
  /// (the Windows console, which ends it with a carriage return).
  virtual bool LineFeedEndsEntry() const = 0;
  /// Whether DEL (0x7f) erases like backspace. POSIX terminals send it for
  /// the erase key; the Windows console sends it only for Ctrl+Backspace,
  /// where it is an ordinary byte of the password.
  virtual bool DeleteErases() const { return true; }
};

}  // namespace ossimar
