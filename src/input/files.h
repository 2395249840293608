#pragma once

#include <string>

#include "util/error.h"

namespace ossimar {

/// Reads the whole named file.
Result<std::string> getFileData(const std::string& name);

}  // namespace ossimar
