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

/// A read-only view of bytes of a SpillFile, unmapped when it goes.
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

/// Where bytes appended to a SpillFile lie in it.
struct SpillRange {
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

/// Bytes set aside in a temporary file that no other process can open, so
/// that what is kept for later costs disk rather than memory: on POSIX a
/// file of mode 0600 whose name is gone before it is written, on Windows
/// one opened for no one else and deleted when closed. One file takes
/// many runs of bytes, so that what a run keeps costs it one open file
/// however much it keeps. The file goes with the object, and with the
/// process however it ends.
class SpillFile {
 public:
  /// A new, empty such file in `folder`. A failure ("create a temporary
  /// file in FOLDER: cause") leaves no file behind.
  [[nodiscard]] static Result<SpillFile> Create(const std::string& folder);

  /// What every range's offset is a multiple of: where the system can
  /// start a mapping.
  [[nodiscard]] static std::size_t MapGranularity();

  SpillFile(SpillFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)),
        folder_(std::move(other.folder_)),
        end_(other.end_) {}
  SpillFile& operator=(SpillFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(folder_, other.folder_);
    std::swap(end_, other.end_);
    return *this;
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  /// Writes `bytes` after all appended before, at the next multiple of
  /// MapGranularity(), and says where they lie. A failure ("write a
  /// temporary file in FOLDER: cause", a full disk) leaves the ranges
  /// appended before as they were, and the file usable.
  [[nodiscard]] Result<SpillRange> Append(std::string_view bytes);

  /// The bytes of `range`, as Append gave it, mapped read-only: readable
  /// in place for as long as the mapping lives, also after this file
  /// object is gone.
  [[nodiscard]] Result<std::shared_ptr<const SpillMapping>> Map(
      SpillRange range) const;

 private:
  // A file descriptor (POSIX) or a HANDLE (Windows); both are -1 when none.
  static constexpr std::intptr_t kNone = -1;
  SpillFile(std::intptr_t handle, std::string folder)
      : handle_(handle), folder_(std::move(folder)) {}

  // Where the next range may start: the next multiple of the granularity
  // at or after the end of the last range written whole.
  std::uint64_t NextOffset() const {
    const std::uint64_t unit = MapGranularity();
    return (end_ + unit - 1) / unit * unit;
  }

  std::intptr_t handle_;
  std::string folder_;
  // The end of the last range written whole; what lies after it is no
  // range's.
  std::uint64_t end_ = 0;
};

}  // namespace ossimar
