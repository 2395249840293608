#pragma once

#include <iosfwd>

namespace ossimar {

class Environment;
class Terminal;

/// Where a run talks to its user: messages go to `out`, diagnostics to
/// `err`, and the password is typed at `terminal`, unless `environment`
/// names it (see password_environment.h).
struct Console {
  std::ostream& out;
  std::ostream& err;
  Terminal& terminal;
  /// None: the password is always typed.
  Environment* environment = nullptr;
};

}  // namespace ossimar
