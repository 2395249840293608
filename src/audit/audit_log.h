#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace ossimar {

/// A file that a run appends records to, one line each, for audits: opened
/// for appending only (O_APPEND; append-only access on Windows), so that
/// two runs writing to it never interleave inside a line.
class AuditLog {
 public:
  /// Opens `path` for appending, creating it (readable by its owner only)
  /// when missing, without ever waiting for a reader. Refuses, with a
  /// message naming `path` quoted and before writing anything, a file that
  /// is neither a regular file nor a character device (a FIFO, a socket)
  /// and the file `fleet_path` names however `path` reaches it (the same
  /// name, a symbolic or a hard link). Otherwise fails with the system's
  /// reason.
  [[nodiscard]] static Result<std::unique_ptr<AuditLog>> Open(
      const std::string& path, const std::string& fleet_path = "");

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  /// Appends `line` and a line end in one write and flushes the file to
  /// disk before returning. The line starts a line of its own, also after
  /// a half line that a failed write or another writer left at the end. A
  /// write that fails leaves the file as it was where the part written can
  /// be taken back (a regular file on POSIX); where it cannot, the next
  /// record starts with a line end.
  [[nodiscard]] Status Append(std::string_view line);

  /// Append for a record framed as "\n" + line + "\n" (`size` bytes at
  /// `framed`; the first line end is written only when the log does not
  /// end with one), with nothing a signal handler may not do: for the
  /// records written as a signal ends the run. Returns whether the record
  /// was written whole.
  bool AppendFramed(const char* framed, std::size_t size) noexcept;

 private:
  AuditLog(std::intptr_t handle, std::string path, bool regular, bool readable)
      : handle_(handle),
        path_(std::move(path)),
        regular_(regular),
        readable_(readable) {}

  // How one framed write went; `code` is the system's error number.
  struct Written {
    enum class Step { kDone, kLock, kWrite, kShort, kFlush } step = Step::kDone;
    long code = 0;
  };
  Written WriteFramed(const char* framed, std::size_t size) noexcept;

  std::intptr_t handle_;
  std::string path_;
  // A file on a disk, whose end can be read and cut back; otherwise a
  // character device.
  bool regular_;
  // Opened for reading too, so that the last byte can be looked at.
  bool readable_;
  // A write left part of a record that could not be taken back.
  std::atomic<bool> torn_{false};
};

}  // namespace ossimar
