#include "input/files.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace ossimar {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The platform's file errors name the operation and the file.
Failure FileError(const char* operation, const std::string& name,
                  int error_number) {
  return Wrap(std::string(operation) + " " + name,
              Error(strerror(error_number)));
}

Result<std::string> ReadWhole(const std::string& name,
                              std::uintmax_t size_hint) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (file == nullptr) return FileError("open", name, errno);

  std::string data;
  // One allocation of the right size keeps large files from being copied
  // while the buffer doubles; the hint may be stale, so reading goes on to
  // the end regardless.
  if (size_hint > 0 && size_hint < data.max_size()) {
    data.reserve(static_cast<std::size_t>(size_hint));
  }
  char chunk[64 * 1024];
  while (true) {
    errno = 0;
    const std::size_t count = std::fread(chunk, 1, sizeof(chunk), file.get());
    data.append(chunk, count);
    if (count < sizeof(chunk)) {
      if (std::ferror(file.get())) return FileError("read", name, errno);
      break;
    }
  }
  return data;
}

}  // namespace

Result<std::string> getFileData(const std::string& name) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(name, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory ||
        error == std::errc::not_a_directory) {
      return Fail("the provided file name does not exist: " + name);
    }
    return Wrap("get file data",
                Error::Wrap("stat " + name, Error(error.message())));
  }

  std::uintmax_t size_hint = 0;
  if (std::filesystem::is_regular_file(status)) {
    size_hint = std::filesystem::file_size(name, error);
    if (error) size_hint = 0;
  }
  return ReadWhole(name, size_hint);
}

}  // namespace ossimar
