#include <windows.h>

#include "audit/audit_log.h"
#include "util/win32.h"

namespace ossimar {

Result<std::unique_ptr<AuditLog>> AuditLog::Open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of the file, as O_APPEND does; reading is there for the lock below.
  HANDLE file = CreateFileW(WideFromUTF8(path).c_str(),
                            FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Wrap("cannot open the audit log " + path,
                Error(WindowsErrorMessage(GetLastError())));
  }
  return std::unique_ptr<AuditLog>(
      new AuditLog(reinterpret_cast<std::intptr_t>(file), path));
}

AuditLog::~AuditLog() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

Status AuditLog::Append(std::string_view line) {
  std::string record(line);
  record += '\n';
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // Appends of two writers are not kept apart by every implementation of
  // append-only access (wine places each at the end it saw before writing),
  // so writers also take turns, by a lock on a byte far past any log's end.
  OVERLAPPED turn{};
  turn.OffsetHigh = 0x7ffffffe;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn)) {
    return Wrap("cannot lock the audit log " + path_,
                Error(WindowsErrorMessage(GetLastError())));
  }
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, record.data(),
                               static_cast<DWORD>(record.size()), &written,
                               nullptr);
  const DWORD write_error = GetLastError();
  UnlockFileEx(file, 0, 1, 0, &turn);
  if (!wrote) {
    return Wrap("cannot write the audit log " + path_,
                Error(WindowsErrorMessage(write_error)));
  }
  if (written != record.size()) {
    return Fail("cannot write the audit log " + path_ + ": short write");
  }
  if (!FlushFileBuffers(file)) {
    return Wrap("cannot flush the audit log " + path_,
                Error(WindowsErrorMessage(GetLastError())));
  }
  return {};
}

}  // namespace ossimar
