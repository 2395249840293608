#pragma once

#include <iosfwd>

namespace ossimar {

class Terminal;

/// Where a run talks to its user: messages go to `out`, diagnostics to
/// `err`, and the password is typed at `terminal`.
struct Console {
  std::ostream& out;
  std::ostream& err;
  Terminal& terminal;
};

}  // namespace ossimar
