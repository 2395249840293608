#pragma once

#include <string>

namespace ossimar {

/// The entry URL used when none is given: https, no path, no trailing "/".
extern const char kDefaultHostURL[];

/// `url` without one trailing "/": "https://host//" keeps one, "/" becomes
/// empty.
std::string TrimOneSlash(std::string url);

}  // namespace ossimar
