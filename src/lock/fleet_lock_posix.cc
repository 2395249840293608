#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "lock/fleet_lock.h"

namespace ossimar {

Result<std::intptr_t> FleetLock::OpenForLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(strerror(errno));
  return static_cast<std::intptr_t>(fd);
}

Result<bool> FleetLock::TryLock(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(strerror(errno));
  }
  return true;
}

void FleetLock::ReleaseHandle(std::intptr_t handle) {
  close(static_cast<int>(handle));
}

}  // namespace ossimar
