#pragma once

#include <string>
#include <string_view>

namespace ossimar {

/// Whether `text` is a tenant ID in one of the four accepted UUID forms.
bool IsValidUUID(std::string_view text);

/// The UUID a valid tenant ID (IsValidUUID) stands for, as 32 lower-case
/// hex digits: the same for each of its forms and letter cases.
std::string UUIDValue(std::string_view text);

}  // namespace ossimar
