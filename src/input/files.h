#pragma once

#include <string>

#include "util/error.h"
#include "util/file_system.h"

namespace ossimar {

/// Reads the whole named file from the machine's file system.
Result<std::string> getFileData(const std::string& name);

/// Reads the whole named file from `file_system`. A name that does not
/// exist fails with "the provided file name does not exist: NAME"; a
/// failed look-up with "get file data: " and the system's error; a failed
/// read with the system's error as it is.
Result<std::string> getFileData(FileSystem& file_system,
                                const std::string& name);

}  // namespace ossimar
