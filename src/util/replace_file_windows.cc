#include <windows.h>

#include <algorithm>
#include <string>

#include "util/replace_file.h"
#include "util/win32.h"

namespace ossimar {

namespace {

Failure SystemFailure(const std::string& step, DWORD code) {
  return Wrap(step, Error(WindowsErrorMessage(code)));
}

}  // namespace

Status ReplaceFileContents(const std::string& name, std::string_view content) {
  const std::size_t slash = name.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? name : name.substr(slash + 1);
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE;
       ++attempt) {
    temporary = folder + "." + base + "." +
                std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64()) + "-" +
                std::to_string(attempt);
    file = CreateFileW(WideFromUTF8(temporary).c_str(), GENERIC_WRITE, 0,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return SystemFailure("create a temporary file beside " + name, code);
  }
  auto abandon = [&](const std::string& step) -> Failure {
    const DWORD code = GetLastError();
    CloseHandle(file);
    DeleteFileW(WideFromUTF8(temporary).c_str());
    return SystemFailure(step + " " + temporary, code);
  };
  for (std::size_t written = 0; written < content.size();) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(content.size() - written, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, content.data() + written, chunk, &n, nullptr) ||
        n == 0) {
      return abandon("write");
    }
    written += n;
  }
  if (!FlushFileBuffers(file)) return abandon("flush");
  CloseHandle(file);
  if (!MoveFileExW(WideFromUTF8(temporary).c_str(), WideFromUTF8(name).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(WideFromUTF8(temporary).c_str());
    return SystemFailure("rename " + temporary + " to " + name, code);
  }
  return {};
}

}  // namespace ossimar
