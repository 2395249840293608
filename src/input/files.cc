#include "input/files.h"

#include <utility>

namespace ossimar {

Result<std::string> getFileData(const std::string& name) {
  return getFileData(RealFileSystem(), name);
}

Result<std::string> getFileData(FileSystem& file_system,
                                const std::string& name) {
  Result<FileInfo> info = file_system.Stat(name);
  if (!info) return Wrap("get file data", std::move(info.error()));
  if (!info->exists) {
    return Fail("the provided file name does not exist: " + name);
  }
  // A directory is read too, so that it fails with the system's words.
  return file_system.ReadFile(name);
}

}  // namespace ossimar
