#pragma once

#include <string_view>

namespace ossimar {

/// The long help shown after the option listings: 71 lines, the last one
/// without a line end of its own.
extern const std::string_view kHelpText;

}  // namespace ossimar
