#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/spill_file.h"

namespace ossimar {
namespace {

Failure SystemFailure(const std::string& step, int error_number) {
  return Wrap(step, Error(strerror(error_number)));
}

// A new file in `folder` that has no name: an unnamed one where the
// kernel and the file system make it, else a named one unlinked at once.
// Both are private to their owner; -1 with errno set when none can be had.
int OpenUnnamed(const std::string& folder) {
#ifdef O_TMPFILE
  const int unnamed =
      open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0 ||
      (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return unnamed;
  }
#endif
  std::string pattern = folder;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "ossimar-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (unlink(pattern.c_str()) != 0) {
    const int error_number = errno;
    close(fd);
    errno = error_number;
    return -1;
  }
  return fd;
}

}  // namespace

std::string TemporaryFolder() {
  const char* folder = getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

SpillMapping::~SpillMapping() {
  if (size_ > 0) munmap(const_cast<char*>(data_), size_);
}

Result<SpillFile> SpillFile::Create(const std::string& folder) {
  const int fd = OpenUnnamed(folder);
  if (fd < 0) {
    const int error_number = errno;
    return SystemFailure("create a temporary file in " + folder, error_number);
  }
  // From here the file closes (and so goes) on every path.
  return SpillFile(fd, folder);
}

std::size_t SpillFile::MapGranularity() {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

Result<SpillRange> SpillFile::Append(std::string_view bytes) {
  const SpillRange range{NextOffset(), bytes.size()};
  const int fd = static_cast<int>(handle_);
  // Written by position, after every range before, so that a write cut
  // short touches none of them.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = pwrite(fd, bytes.data() + written, bytes.size() - written,
                             static_cast<off_t>(range.offset + written));
    if (n <= 0) {
      const int error_number = n == 0 ? ENOSPC : errno;
      if (error_number == EINTR) continue;
      // What was written of it goes, to give the disk back (the ranges
      // before all end by end_); where it cannot, it is no range's and
      // the next append writes over it.
      const int truncated = ftruncate(fd, static_cast<off_t>(end_));
      static_cast<void>(truncated);
      return SystemFailure("write a temporary file in " + folder_,
                           error_number);
    }
    written += static_cast<std::size_t>(n);
  }
  if (range.size > 0) end_ = range.offset + range.size;
  return range;
}

SpillFile::~SpillFile() {
  if (handle_ != kNone) close(static_cast<int>(handle_));
}

Result<std::shared_ptr<const SpillMapping>> SpillFile::Map(
    SpillRange range) const {
  // A mapping of no bytes is refused: nothing to map.
  if (range.size == 0) {
    return std::shared_ptr<const SpillMapping>(new SpillMapping(nullptr, 0));
  }
  void* data =
      mmap(nullptr, range.size, PROT_READ, MAP_PRIVATE,
           static_cast<int>(handle_), static_cast<off_t>(range.offset));
  if (data == MAP_FAILED) {
    const int error_number = errno;
    return SystemFailure("map a temporary file", error_number);
  }
  return std::shared_ptr<const SpillMapping>(
      new SpillMapping(static_cast<const char*>(data), range.size));
}

}  // namespace ossimar
