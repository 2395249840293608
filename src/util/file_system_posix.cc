#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/file_system.h"

namespace ossimar {
namespace {

Failure SystemFailure(const char* step, const std::string& name,
                      int error_number) {
  return Wrap(std::string(step) + " " + name, Error(strerror(error_number)));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& name) override {
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return SystemFailure("stat", name, errno);
    }
    FileInfo found{.exists = true, .regular = S_ISREG(info.st_mode)};
    if (found.regular) found.size = static_cast<std::uintmax_t>(info.st_size);
    return found;
  }

  Result<std::string> ReadFile(const std::string& name) override {
    const FileDescriptor file(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return SystemFailure("open", name, errno);

    std::string data;
    // One allocation of the right size keeps large files from being copied
    // while the buffer doubles; the size may be stale, so reading goes on
    // to the end regardless.
    struct stat info {};
    if (fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size > 0 &&
        static_cast<std::uintmax_t>(info.st_size) < data.max_size()) {
      data.reserve(static_cast<std::size_t>(info.st_size));
    }
    char chunk[64 * 1024];
    while (true) {
      const ssize_t count = read(file.get(), chunk, sizeof(chunk));
      if (count < 0) {
        if (errno == EINTR) continue;
        return SystemFailure("read", name, errno);
      }
      if (count == 0) break;
      data.append(chunk, static_cast<std::size_t>(count));
    }
    return data;
  }

  Result<bool> ReadFileInto(const std::string& name, char* out,
                            std::size_t size) override {
    const FileDescriptor file(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return SystemFailure("open", name, errno);
    std::size_t filled = 0;
    // One byte past the end shows whether the file grew.
    char past = 0;
    while (true) {
      char* at = filled < size ? out + filled : &past;
      const std::size_t room = filled < size ? size - filled : 1;
      const ssize_t count = read(file.get(), at, room);
      if (count < 0) {
        if (errno == EINTR) continue;
        return SystemFailure("read", name, errno);
      }
      if (count == 0) return filled == size;
      if (filled == size) return false;
      filled += static_cast<std::size_t>(count);
    }
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace ossimar
