#pragma once

#include <string>
#include <string_view>

namespace ossimar {

/// Standard Base64 with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace ossimar
