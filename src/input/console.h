#pragma once

#include <iosfwd>

#include "util/clock.h"

namespace ossimar {

class Environment;
class Terminal;

/// Where a run talks to its user: messages go to `out`, diagnostics to
/// `err`, and the password is typed at `terminal`, unless `environment`
/// names it (see password_environment.h); `clock` stamps the log lines and
/// paces the waits the user sees.
struct Console {
  std::ostream& out;
  std::ostream& err;
  Terminal& terminal;
  Clock& clock = SystemClock();
  /// None: the password is always typed.
  Environment* environment = nullptr;
  /// Whether `err` shows on a terminal: progress is drawn there only then.
  bool err_is_terminal = false;
};

}  // namespace ossimar
