#include <windows.h>

#include "lock/fleet_lock.h"
#include "util/win32.h"

namespace ossimar {
namespace {

// The lock covers one byte far beyond any fleet file's end: a lock on the
// file's own bytes would keep other runs from reading it, which Windows
// enforces for every reader, while flock on Linux stops no reader.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

}  // namespace

Result<std::intptr_t> FleetLock::OpenForLock(const std::string& path) {
  HANDLE file = CreateFileW(WideFromUTF8(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE |
                                FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(WindowsErrorMessage(GetLastError()));
  }
  return reinterpret_cast<std::intptr_t>(file);
}

Result<bool> FleetLock::TryLock(std::intptr_t handle) {
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &where)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return Fail(WindowsErrorMessage(error));
}

void FleetLock::ReleaseHandle(std::intptr_t handle) {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace ossimar
