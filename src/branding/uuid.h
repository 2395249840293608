#pragma once

#include <string_view>

namespace ossimar {

/// Whether `text` is a tenant ID in one of the four accepted UUID forms.
bool IsValidUUID(std::string_view text);

}  // namespace ossimar
