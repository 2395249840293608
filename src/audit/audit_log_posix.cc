#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audit/audit_log.h"
#include "util/text.h"

namespace ossimar {
namespace {

// What a file of `mode` is, when it is no file for records.
const char* Unusable(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  return "a special file";
}

Error Refusal(const std::string& path, const std::string& why) {
  return Error("cannot use " + Quote(path) + " as the audit log: " + why);
}

Error NotAFile(const std::string& path, const char* what) {
  return Refusal(path, std::string("it is ") + what +
                           ", neither a regular file nor a character device");
}

}  // namespace

Result<std::unique_ptr<AuditLog>> AuditLog::Open(const std::string& path,
                                                 const std::string& fleet_path) {
  // A FIFO is not opened at all (opening one to write waits for a reader),
  // nor a socket; a folder fails to open with the system's reason.
  struct stat named {};
  if (stat(path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode)) {
    if (const char* what = Unusable(named.st_mode)) {
      return Fail(NotAFile(path, what));
    }
  }
  // Without waiting, should a FIFO take the name meanwhile. Reading is for
  // the look at the last byte, and is done without where not allowed.
  const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool readable = true;
  int fd = open(path.c_str(), O_RDWR | flags, 0600);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = open(path.c_str(), O_WRONLY | flags, 0600);
  }
  if (fd < 0) {
    return Wrap("cannot open the audit log " + path, Error(strerror(errno)));
  }
  struct stat opened {};
  Error refused("");
  bool refuse = false;
  if (fstat(fd, &opened) != 0) {
    refused = Error::Wrap("cannot open the audit log " + path,
                          Error(strerror(errno)));
    refuse = true;
  } else if (const char* what = Unusable(opened.st_mode)) {
    refused = NotAFile(path, what);
    refuse = true;
  } else if (struct stat fleet {};
             !fleet_path.empty() && stat(fleet_path.c_str(), &fleet) == 0 &&
             fleet.st_dev == opened.st_dev && fleet.st_ino == opened.st_ino) {
    refused = Refusal(path, "it is the fleet file " + Quote(fleet_path));
    refuse = true;
  } else if (const int status = fcntl(fd, F_GETFL);
             status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    refused = Error::Wrap("cannot open the audit log " + path,
                          Error(strerror(errno)));
    refuse = true;
  }
  if (refuse) {
    close(fd);
    return Fail(std::move(refused));
  }
  return std::unique_ptr<AuditLog>(
      new AuditLog(fd, path, S_ISREG(opened.st_mode), readable));
}

AuditLog::~AuditLog() { close(static_cast<int>(handle_)); }

// Only system calls and plain arithmetic: the signal path writes with it.
AuditLog::Written AuditLog::WriteFramed(const char* framed,
                                        std::size_t size) noexcept {
  const int fd = static_cast<int>(handle_);
  const int saved_errno = errno;
  // Writers take turns, so that the end looked at is the end written at
  // and a part written can be taken back without losing another's record.
  int locked = -1;
  if (regular_) {
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
  }
  bool at_line_start = !torn_.load();
  off_t before = -1;
  struct stat now {};
  if (regular_ && fstat(fd, &now) == 0) {
    before = now.st_size;
    char last = '\n';
    if (now.st_size == 0) {
      at_line_start = true;
    } else if (readable_ && pread(fd, &last, 1, now.st_size - 1) == 1) {
      at_line_start = last == '\n';
    }
  }
  const char* data = at_line_start ? framed + 1 : framed;
  const std::size_t length = at_line_start ? size - 1 : size;
  ssize_t written = 0;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  Written result;
  if (written < 0) {
    result = {Written::Step::kWrite, errno};
  } else if (static_cast<std::size_t>(written) != length) {
    result = {Written::Step::kShort, 0};
    // Take the part back; when that cannot be, the next record starts on
    // a line of its own.
    if (written > 0 &&
        !(locked == 0 && before >= 0 && ftruncate(fd, before) == 0)) {
      torn_.store(true);
    }
  } else {
    torn_.store(false);
    // A character device has no disk to flush to.
    if (fsync(fd) != 0 && (regular_ || errno != EINVAL)) {
      result = {Written::Step::kFlush, errno};
    }
  }
  if (locked == 0) flock(fd, LOCK_UN);
  errno = saved_errno;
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
  // One write: with O_APPEND the line lands whole after whatever another
  // writer appended. A short write would split it, so it is an error.
  const Written written = WriteFramed(framed.data(), framed.size());
  switch (written.step) {
    case Written::Step::kDone:
      return {};
    case Written::Step::kLock:
    case Written::Step::kWrite:
      return Wrap("cannot write the audit log " + path_,
                  Error(strerror(static_cast<int>(written.code))));
    case Written::Step::kShort:
      return Fail("cannot write the audit log " + path_ + ": short write");
    case Written::Step::kFlush:
      break;
  }
  return Wrap("cannot flush the audit log " + path_,
              Error(strerror(static_cast<int>(written.code))));
}

}  // namespace ossimar
