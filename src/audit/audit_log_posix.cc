#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "audit/audit_log.h"

namespace ossimar {

Result<std::unique_ptr<AuditLog>> AuditLog::Open(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Wrap("cannot open the audit log " + path, Error(strerror(errno)));
  }
  return std::unique_ptr<AuditLog>(new AuditLog(fd, path));
}

AuditLog::~AuditLog() { close(static_cast<int>(handle_)); }

Status AuditLog::Append(std::string_view line) {
  std::string record(line);
  record += '\n';
  const int fd = static_cast<int>(handle_);
  // One write: with O_APPEND the line lands whole after whatever another
  // writer appended. A short write would split it, so it is an error.
  ssize_t written = 0;
  do {
    written = write(fd, record.data(), record.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    return Wrap("cannot write the audit log " + path_, Error(strerror(errno)));
  }
  if (static_cast<std::size_t>(written) != record.size()) {
    return Fail("cannot write the audit log " + path_ + ": short write");
  }
  if (fsync(fd) != 0) {
    return Wrap("cannot flush the audit log " + path_, Error(strerror(errno)));
  }
  return {};
}

}  // namespace ossimar
