#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ossimar {

/// Puts `content` in the file `name` so that a reader sees either the old
/// file or the whole new one, never a part: writes a temporary file beside
/// it (a hidden name that does not end like `name`, so that a collector of
/// "*.prom" files skips it), flushes it to disk and renames it over
/// `name`. The new file is readable by everyone, as collectors run as
/// other users. A failure leaves `name` as it was and no temporary file.
Status ReplaceFileContents(const std::string& name, std::string_view content);

}  // namespace ossimar
