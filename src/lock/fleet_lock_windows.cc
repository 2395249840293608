#include <windows.h>

#include <memory>
#include <string>

#include "input/environment.h"
#include "lock/fleet_lock.h"
#include "util/win32.h"

namespace ossimar {
namespace {

Failure LastError() { return Fail(WindowsErrorMessage(GetLastError())); }

// Names differ on Windows in case only for the same file.
Result<std::string> Folded(const std::wstring& name) {
  if (name.empty()) return std::string();
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE,
                                 name.c_str(), static_cast<int>(name.size()),
                                 nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return LastError();
  std::wstring upper(static_cast<std::size_t>(size), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(),
                    static_cast<int>(name.size()), upper.data(), size, nullptr,
                    nullptr, 0) <= 0) {
    return LastError();
  }
  return UTF8FromWide(upper);
}

}  // namespace

Result<std::vector<std::string>> FleetLock::LockKeys(const std::string& path) {
  const std::wstring wide = WideFromUTF8(path);
  // The path itself, made absolute: a link pointed at a new file still
  // names the fleet that a run on it acts on.
  std::wstring given(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFullPathNameW(
        wide.c_str(), static_cast<DWORD>(given.size()), given.data(), nullptr);
    if (size == 0) return LastError();
    if (size < given.size()) {
      given.resize(size);
      break;
    }
    given.resize(size);
  }
  // The file it resolves to now: a link and its target share it.
  HANDLE file =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFinalPathNameByHandleW(
        file, real.data(), static_cast<DWORD>(real.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) {
      const DWORD error = GetLastError();
      ::CloseHandle(file);
      return Fail(WindowsErrorMessage(error));
    }
    if (size < real.size()) {
      real.resize(size);
      break;
    }
    real.resize(size);
  }
  ::CloseHandle(file);
  Result<std::string> given_key = Folded(given);
  if (!given_key) return Fail(std::move(given_key.error()));
  Result<std::string> real_key = Folded(real);
  if (!real_key) return Fail(std::move(real_key.error()));
  return std::vector<std::string>{std::move(*given_key), std::move(*real_key)};
}

Result<std::string> FleetLock::LockFolder() {
  const std::unique_ptr<Environment> environment = MakeProcessEnvironment();
  std::string folder;
  if (std::optional<std::string_view> chosen =
          environment->Get(kLockFolderVariable);
      chosen && !chosen->empty()) {
    folder = *chosen;
  } else if (std::optional<std::string_view> shared =
                 environment->Get("ProgramData");
             shared && !shared->empty()) {
    // Shared by every user of the machine, as the POSIX lock folder.
    folder = std::string(*shared) + "\\ossimar";
    if (!CreateDirectoryW(WideFromUTF8(folder).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail("cannot make the lock folder " + folder + ": " +
                  WindowsErrorMessage(GetLastError()));
    }
  } else {
    wchar_t temporary[MAX_PATH + 1];
    const DWORD size = GetTempPathW(MAX_PATH + 1, temporary);
    if (size == 0 || size > MAX_PATH) return LastError();
    folder = UTF8FromWide(std::wstring_view(temporary, size));
  }
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

Result<std::intptr_t> FleetLock::OpenForLock(const std::string& file) {
  // Read access is enough for LockFileEx. A reparse point planted at the
  // name is opened as itself, never followed, and then refused.
  HANDLE handle = CreateFileW(
      WideFromUTF8(file).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fail("cannot open the lock file " + file + ": " +
                WindowsErrorMessage(GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION facts{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &facts) ||
      (facts.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(handle);
    return Fail("cannot open the lock file " + file +
                ": it is not a regular file");
  }
  return reinterpret_cast<std::intptr_t>(handle);
}

Result<bool> FleetLock::TryLock(std::intptr_t handle) {
  OVERLAPPED where{};
  if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &where)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return Fail(WindowsErrorMessage(error));
}

void FleetLock::Unlock(std::intptr_t handle) {
  OVERLAPPED where{};
  UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &where);
}

void FleetLock::ReleaseHandle(std::intptr_t handle) {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace ossimar
