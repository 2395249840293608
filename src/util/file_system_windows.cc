#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "util/file_system.h"
#include "util/win32.h"

namespace ossimar {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

Failure SystemFailure(const char* step, const std::string& name, DWORD code) {
  return Wrap(std::string(step) + " " + name, Error(WindowsErrorMessage(code)));
}

// What Windows says when a name, or a directory on its way, is not there.
bool MeansMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_BAD_NETPATH || code == ERROR_DIRECTORY;
}

// Opens `name` for reading. Backup semantics open a directory too, as
// reading programs on Windows do, so that naming one fails at the read
// with the system's words.
Result<FileHandle> OpenForReading(const std::string& name) {
  const std::wstring wide = WideFromUTF8(name);
  const HANDLE handle = CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return SystemFailure("open", name, GetLastError());
  }
  return FileHandle(handle);
}

class WindowsFileSystem : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& name) override {
    if (name.empty()) return FileInfo{};
    // The program's texts are UTF-8; the wide API takes any file name.
    const std::wstring wide = WideFromUTF8(name);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
      const DWORD code = GetLastError();
      if (MeansMissing(code)) return FileInfo{};
      return SystemFailure("GetFileAttributesEx", name, code);
    }
    FileInfo found;
    found.exists = true;
    found.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (found.regular) {
      found.size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) |
                   info.nFileSizeLow;
    }
    return found;
  }

  Result<std::string> ReadFile(const std::string& name) override {
    Result<FileHandle> opened = OpenForReading(name);
    if (!opened) return Fail(std::move(opened.error()));
    const FileHandle file = std::move(*opened);

    std::string data;
    // One allocation of the right size; the size may be stale, so reading
    // goes on to the end regardless.
    LARGE_INTEGER size;
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<ULONGLONG>(size.QuadPart) < data.max_size()) {
      data.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char chunk[64 * 1024];
    while (true) {
      DWORD count = 0;
      if (!::ReadFile(file.get(), chunk, sizeof(chunk), &count, nullptr)) {
        return SystemFailure("read", name, GetLastError());
      }
      if (count == 0) break;
      data.append(chunk, count);
    }
    return data;
  }

  Result<bool> ReadFileInto(const std::string& name, char* out,
                            std::size_t size) override {
    Result<FileHandle> opened = OpenForReading(name);
    if (!opened) return Fail(std::move(opened.error()));
    const FileHandle file = std::move(*opened);
    std::size_t filled = 0;
    // One byte past the end shows whether the file grew.
    char past = 0;
    while (true) {
      char* at = filled < size ? out + filled : &past;
      const std::size_t left = filled < size ? size - filled : 1;
      const DWORD room =
          static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000);
      DWORD count = 0;
      if (!::ReadFile(file.get(), at, room, &count, nullptr)) {
        return SystemFailure("read", name, GetLastError());
      }
      if (count == 0) return filled == size;
      if (filled == size) return false;
      filled += count;
    }
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static WindowsFileSystem file_system;
  return file_system;
}

}  // namespace ossimar
