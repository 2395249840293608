#pragma once

#include <string>
#include <string_view>

namespace ossimar {

/// Escapes text for a URL query component: letters, digits and "-_.~"
/// stay, a space becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view text);

/// Double-quoted text with backslash escapes for quotes, backslashes and
/// characters that are not printable (the %q form of the messages).
std::string Quote(std::string_view text);

}  // namespace ossimar
