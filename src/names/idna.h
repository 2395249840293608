#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ossimar {

/// The form DNS and certificates hold the UTF-8 `domain` in: each label
/// that is not ASCII as its A-label ("xn--..."), by the platform's IDNA
/// conversion (UTS #46 mapping, nontransitional). Fails with the
/// conversion's reason when the name has no such form.
Result<std::string> ToALabels(std::string_view domain);

}  // namespace ossimar
