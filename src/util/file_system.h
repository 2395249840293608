#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace ossimar {

/// What looking up a file name found.
struct FileInfo {
  /// False when the name, or a directory on its path, does not exist.
  bool exists = false;
  /// A regular file, as opposed to a directory, a device or a pipe.
  bool regular = false;
  /// The size in bytes of a regular file; a hint only, as the file may
  /// change before it is read.
  std::uintmax_t size = 0;
};

/// The file system as the program reads it: the real one, or a fake in
/// tests. A failure carries the step and the name ("open NAME") with the
/// system's own words as its cause ("Permission denied"), so that a caller
/// may show either.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Looks up `name`. A name that does not exist is not a failure.
  virtual Result<FileInfo> Stat(const std::string& name) = 0;
  /// The whole content of the file `name`, read in binary.
  virtual Result<std::string> ReadFile(const std::string& name) = 0;
  /// Reads the file `name` into the `size` bytes at `out`: true when it
  /// held exactly that many, false when it held more or fewer (what `out`
  /// holds then is unspecified). This version reads it whole first.
  virtual Result<bool> ReadFileInto(const std::string& name, char* out,
                                    std::size_t size);
};

/// The file system of the machine.
FileSystem& RealFileSystem();

/// The system's own words for a failure of `file_system`, without the step
/// and the name.
const std::string& SystemReason(const Error& error);

}  // namespace ossimar
