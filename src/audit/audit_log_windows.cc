#include <windows.h>

#include <optional>

#include "audit/audit_log.h"
#include "util/text.h"
#include "util/win32.h"

namespace ossimar {
namespace {

Error Refusal(const std::string& path, const std::string& why) {
  return Error("cannot use " + Quote(path) + " as the audit log: " + why);
}

// The volume and the index that name one file however it is reached.
struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool known = false;
};

FileIdentity IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
          true};
}

FileIdentity IdentityOf(const std::string& path) {
  HANDLE file = CreateFileW(
      WideFromUTF8(path).c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  const FileIdentity identity = IdentityOf(file);
  CloseHandle(file);
  return identity;
}

}  // namespace

Result<std::unique_ptr<AuditLog>> AuditLog::Open(const std::string& path,
                                                 const std::string& fleet_path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of the file, as O_APPEND does; reading is there for the lock below and
  // the look at the last byte. Opening a pipe never waits.
  HANDLE file = CreateFileW(WideFromUTF8(path).c_str(),
                            FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Wrap("cannot open the audit log " + path,
                Error(WindowsErrorMessage(GetLastError())));
  }
  const DWORD type = GetFileType(file);
  std::optional<Error> refused;
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
    refused = Refusal(path,
                      type == FILE_TYPE_PIPE
                          ? "it is a pipe, neither a regular file nor a "
                            "character device"
                          : "it is neither a regular file nor a character "
                            "device");
  } else if (!fleet_path.empty() && type == FILE_TYPE_DISK) {
    const FileIdentity log = IdentityOf(file);
    const FileIdentity fleet = IdentityOf(fleet_path);
    if (log.known && fleet.known && log.volume == fleet.volume &&
        log.high == fleet.high && log.low == fleet.low) {
      refused = Refusal(path, "it is the fleet file " + Quote(fleet_path));
    }
  }
  if (refused) {
    CloseHandle(file);
    return Fail(std::move(*refused));
  }
  return std::unique_ptr<AuditLog>(
      new AuditLog(reinterpret_cast<std::intptr_t>(file), path,
                   type == FILE_TYPE_DISK, /*readable=*/true));
}

AuditLog::~AuditLog() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

AuditLog::Written AuditLog::WriteFramed(const char* framed,
                                        std::size_t size) noexcept {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // Appends of two writers are not kept apart by every implementation of
  // append-only access (wine places each at the end it saw before writing),
  // so writers also take turns, by a lock on a byte far past any log's end;
  // the end looked at is then the end written at.
  OVERLAPPED turn{};
  turn.OffsetHigh = 0x7ffffffe;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn)) {
    return {Written::Step::kLock, static_cast<long>(GetLastError())};
  }
  bool at_line_start = !torn_.load();
  LARGE_INTEGER end{};
  if (regular_ && GetFileSizeEx(file, &end)) {
    if (end.QuadPart == 0) {
      at_line_start = true;
    } else {
      OVERLAPPED at{};
      const ULONGLONG last_at = static_cast<ULONGLONG>(end.QuadPart) - 1;
      at.Offset = static_cast<DWORD>(last_at);
      at.OffsetHigh = static_cast<DWORD>(last_at >> 32);
      char last = '\n';
      DWORD read = 0;
      if (ReadFile(file, &last, 1, &read, &at) && read == 1) {
        at_line_start = last == '\n';
      }
    }
  }
  const char* data = at_line_start ? framed + 1 : framed;
  const DWORD length = static_cast<DWORD>(at_line_start ? size - 1 : size);
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, data, length, &written, nullptr);
  const DWORD write_error = GetLastError();
  Written result;
  if (!wrote) {
    result = {Written::Step::kWrite, static_cast<long>(write_error)};
  } else if (written != length) {
    result = {Written::Step::kShort, 0};
  }
  // An append-only handle cannot cut a part written back: the next record
  // starts on a line of its own instead.
  if (written > 0 && written != length) torn_.store(true);
  if (result.step == Written::Step::kDone) {
    torn_.store(false);
    if (regular_ && !FlushFileBuffers(file)) {
      result = {Written::Step::kFlush, static_cast<long>(GetLastError())};
    }
  }
  UnlockFileEx(file, 0, 1, 0, &turn);
  return result;
}

bool AuditLog::AppendFramed(const char* framed, std::size_t size) noexcept {
  return size >= 2 && WriteFramed(framed, size).step == Written::Step::kDone;
}

Status AuditLog::Append(std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 2);
  framed += '\n';
  framed += line;
  framed += '\n';
  const Written written = WriteFramed(framed.data(), framed.size());
  const auto cause = [&] {
    return Error(WindowsErrorMessage(static_cast<unsigned long>(written.code)));
  };
  switch (written.step) {
    case Written::Step::kDone:
      return {};
    case Written::Step::kLock:
      return Wrap("cannot lock the audit log " + path_, cause());
    case Written::Step::kWrite:
      return Wrap("cannot write the audit log " + path_, cause());
    case Written::Step::kShort:
      return Fail("cannot write the audit log " + path_ + ": short write");
    case Written::Step::kFlush:
      break;
  }
  return Wrap("cannot flush the audit log " + path_, cause());
}

}  // namespace ossimar
