#pragma once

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
  /// when missing. Fails with the system's reason.
  static Result<std::unique_ptr<AuditLog>> Open(const std::string& path);

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  /// Appends `line` and a line end in one write and flushes the file to
  /// disk before returning.
  Status Append(std::string_view line);

 private:
  AuditLog(std::intptr_t handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_;
  std::string path_;
};

}  // namespace ossimar
