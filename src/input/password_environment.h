#pragma once

#include <string>

#include "input/environment.h"
#include "util/error.h"
#include "util/file_system.h"
#include "util/secret.h"

namespace ossimar {

/// The type of a password as the program holds it: the one that
/// askForPassword returns.
using PasswordText = SecretString;

/// Names the password for a run without a person at the keyboard.
inline constexpr char kPasswordVariable[] = "OSSIMAR_PASSWORD";
/// Names a file whose content, less one trailing line end, is the password.
inline constexpr char kPasswordFileVariable[] = "OSSIMAR_PASSWORD_FILE";

/// Whether either password variable is set, even to an empty text.
bool HasPasswordInEnvironment(const Environment& environment);

/// The password that the environment names: the value of OSSIMAR_PASSWORD
/// as it is, or the content of the file that OSSIMAR_PASSWORD_FILE names
/// with one trailing "\n" or "\r\n" removed. Fails when both are set, when
/// OSSIMAR_PASSWORD is empty or when the file cannot be read; the messages
/// name the variable, never its value. Whatever the outcome, both variables
/// are overwritten and removed from the environment.
Result<PasswordText> passwordFromEnvironment(Environment& environment,
                                             FileSystem& file_system);

}  // namespace ossimar
