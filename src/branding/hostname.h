#pragma once

#include <string_view>

namespace ossimar {

/// Whether `name` can be a branded domain: one or more labels of ASCII
/// letters, digits and hyphens, each starting and ending with a letter or
/// digit, joined by single dots; no trailing dot and no length limit.
bool IsValidHostname(std::string_view name);

}  // namespace ossimar
