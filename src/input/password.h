#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "input/terminal.h"
#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// Prompts on `out` and reads a password from `terminal` without echo.
Result<SecretString> askForPassword(Terminal& terminal, std::ostream& out);

/// The terminal (or console) that standard input is attached to.
std::unique_ptr<Terminal> MakeStdinTerminal();

}  // namespace ossimar
