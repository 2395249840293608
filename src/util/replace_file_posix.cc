#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/replace_file.h"

namespace ossimar {

namespace {

Failure SystemFailure(const std::string& step, int error_number) {
  return Wrap(step, Error(strerror(error_number)));
}

}  // namespace

Status ReplaceFileContents(const std::string& name, std::string_view content) {
  const std::size_t slash = name.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? name : name.substr(slash + 1);
  std::string temporary = folder + "." + base + ".XXXXXX";
  std::vector<char> pattern(temporary.begin(), temporary.end());
  pattern.push_back('\0');
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return SystemFailure("create a temporary file beside " + name, errno);
  temporary.assign(pattern.data());

  auto abandon = [&](const std::string& step) -> Failure {
    const int error_number = errno;
    close(fd);
    unlink(temporary.c_str());
    return SystemFailure(step + " " + temporary, error_number);
  };
  // mkstemp makes the file private to its owner.
  if (fchmod(fd, 0644) != 0) return abandon("chmod");
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n =
        write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return abandon("fsync");
  if (close(fd) != 0) {
    const int error_number = errno;
    unlink(temporary.c_str());
    return SystemFailure("close " + temporary, error_number);
  }
  if (rename(temporary.c_str(), name.c_str()) != 0) {
    const int error_number = errno;
    unlink(temporary.c_str());
    return SystemFailure("rename " + temporary + " to " + name, error_number);
  }
  return {};
}

}  // namespace ossimar
