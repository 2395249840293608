#pragma once

#include <string>
#include <vector>

namespace ossimar {

/// The program's command line as UTF-8 texts, the program name first.
/// POSIX systems pass `argv` through as it is; on Windows the arguments
/// come from the UTF-16 command line, so that any file name survives.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

/// Makes standard output and standard error carry exactly the bytes the
/// program writes: on Windows the C runtime would otherwise turn each line
/// feed into CR LF.
void PrepareStandardStreams();

/// Whether standard error is a terminal (on Windows, a console).
bool StandardErrorIsTerminal();

/// Keeps the process from leaving a memory image behind when it crashes or
/// is ended by a signal such as SIGQUIT: it may hold the password, a token
/// or a private key. Called once at start, for the whole run.
void DisableCoreDumps();

}  // namespace ossimar
