#include <windows.h>

#include <memory>
#include <string>

#include "input/files.h"
#include "util/win32.h"

namespace ossimar {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

// The platform's file errors name the operation and the file.
Error FileError(const char* operation, const std::string& name, DWORD code) {
  return Error::Wrap(std::string(operation) + " " + name,
                     Error(WindowsErrorMessage(code)));
}

// What Windows says when a name, or a directory on its way, is not there.
bool MeansMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_BAD_NETPATH || code == ERROR_DIRECTORY;
}

}  // namespace

Result<std::string> getFileData(const std::string& name) {
  // The program's texts are UTF-8; the wide API takes any file name.
  const std::wstring wide = WideFromUTF8(name);
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (name.empty() ||
      !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
    const DWORD code = name.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    if (MeansMissing(code)) {
      return Fail("the provided file name does not exist: " + name);
    }
    return Wrap("get file data", FileError("GetFileAttributesEx", name, code));
  }

  // Backup semantics open a directory too, as reading programs on Windows
  // do, so that naming one fails at the read with the system's words.
  const HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fail(FileError("open", name, GetLastError()));
  }
  const FileHandle file(handle);

  std::string data;
  const ULONGLONG size =
      (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // One allocation of the right size; the size may be stale, so reading
  // goes on to the end regardless.
  if (size > 0 && size < data.max_size()) {
    data.reserve(static_cast<std::size_t>(size));
  }
  char chunk[64 * 1024];
  while (true) {
    DWORD count = 0;
    if (!ReadFile(file.get(), chunk, sizeof(chunk), &count, nullptr)) {
      return Fail(FileError("read", name, GetLastError()));
    }
    if (count == 0) break;
    data.append(chunk, count);
  }
  return data;
}

}  // namespace ossimar
