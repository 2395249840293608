#pragma once

#include <string>
#include <string_view>

namespace ossimar {

/// Whether `name` can be a branded domain: one or more labels of ASCII
/// letters, digits and hyphens, each starting and ending with a letter or
/// digit, joined by single dots; no trailing dot and no length limit.
bool IsValidHostname(std::string_view name);

/// Why `name` is refused as a cname: "provided cname is not a valid
/// hostname", and for a name beyond ASCII that has a valid A-label form,
/// that form to give instead.
std::string InvalidHostnameMessage(std::string_view name);

}  // namespace ossimar
