#pragma once

#include <string>
#include <string_view>

namespace ossimar {

/// True for the top-level words that ask for the version line.
bool IsVersionRequest(std::string_view arg);

/// "ossimar X.Y.Z (libcurl A.B.C, TLS)": this build's version and the
/// libcurl and TLS library that the process has loaded.
std::string VersionLine();

}  // namespace ossimar
