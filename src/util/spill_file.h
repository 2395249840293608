#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace ossimar {

/// The folder where this system puts temporary files: TMPDIR, or /tmp
/// without it (POSIX); what GetTempPath says (Windows).
std::string TemporaryFolder();

/// A read-only view of a SpillFile's bytes, unmapped when it goes.
class SpillMapping {
 public:
  SpillMapping(const SpillMapping&) = delete;
  SpillMapping& operator=(const SpillMapping&) = delete;
  ~SpillMapping();

  std::string_view bytes() const { return {data_, size_}; }

 private:
  friend class SpillFile;
  SpillMapping(const char* data, std::size_t size) : data_(data), size_(size) {}

  const char* data_;
  std::size_t size_;
};

/// Bytes set aside in a temporary file that no other process can open, so
/// that what is kept for later costs disk rather than memory: on POSIX a
/// file of mode 0600 whose name is gone before it is written, on Windows
/// one opened for no one else and deleted when closed. The file goes with
/// the object, and with the process however it ends.
class SpillFile {
 public:
  /// Writes `bytes` to a new such file in `folder`. A failure ("create a
  /// temporary file in FOLDER: cause", "write a temporary file in FOLDER:
  /// cause") leaves no file behind.
  [[nodiscard]] static Result<SpillFile> Write(const std::string& folder,
                                               std::string_view bytes);

  SpillFile(SpillFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), size_(other.size_) {}
  SpillFile& operator=(SpillFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(size_, other.size_);
    return *this;
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  std::size_t size() const { return size_; }

  /// The bytes written, mapped read-only: readable in place for as long as
  /// the mapping lives, also after this file object is gone.
  [[nodiscard]] Result<std::shared_ptr<const SpillMapping>> Map() const;

 private:
  // A file descriptor (POSIX) or a HANDLE (Windows); both are -1 when none.
  static constexpr std::intptr_t kNone = -1;
  SpillFile(std::intptr_t handle, std::size_t size)
      : handle_(handle), size_(size) {}

  std::intptr_t handle_;
  std::size_t size_;
};

}  // namespace ossimar
