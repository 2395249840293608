#pragma once

// Helpers for the Windows build only: text conversion at the edges of the
// Windows API, which speaks UTF-16, and the system's error messages.

#include <string>
#include <string_view>

namespace ossimar {

/// UTF-8 text as UTF-16 for the wide Windows API; invalid bytes become
/// U+FFFD.
std::wstring WideFromUTF8(std::string_view text);

/// UTF-16 text from the Windows API as UTF-8; unpaired surrogates become
/// U+FFFD.
std::string UTF8FromWide(std::wstring_view text);

/// The system's message for a Windows error code (GetLastError), in
/// English where the system has it, without a trailing line end.
std::string WindowsErrorMessage(unsigned long code);

}  // namespace ossimar
