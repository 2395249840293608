#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "input/environment.h"
#include "lock/fleet_lock.h"

namespace ossimar {
namespace {

bool IsFolder(const char* path) {
  struct stat facts {};
  return stat(path, &facts) == 0 && S_ISDIR(facts.st_mode);
}

}  // namespace

Result<std::vector<std::string>> FleetLock::LockKeys(const std::string& path) {
  // The file the path resolves to now: a symbolic link and its target
  // share it.
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr),
                                              &free);
  if (real == nullptr) return Fail(strerror(errno));
  // The path itself, whatever it resolves to: a link pointed at a new file
  // still names the fleet that a run on it acts on.
  std::error_code error;
  std::filesystem::path given = std::filesystem::absolute(path, error);
  if (error) return Fail(error.message());
  return std::vector<std::string>{given.lexically_normal().string(),
                                  std::string(real.get())};
}

Result<std::string> FleetLock::LockFolder() {
  std::string folder;
  const std::unique_ptr<Environment> environment = MakeProcessEnvironment();
  if (std::optional<std::string_view> chosen =
          environment->Get(kLockFolderVariable);
      chosen && !chosen->empty()) {
    folder = *chosen;
  } else {
    // The same folder for every user of the machine, so that a timer run
    // as one user and a hook run as another share the lock: the first that
    // exists, whoever may write there.
    folder = IsFolder("/run/lock")   ? "/run/lock"
             : IsFolder("/var/lock") ? "/var/lock"
                                     : "/tmp";
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

Result<std::intptr_t> FleetLock::OpenForLock(const std::string& file) {
  // Read only is enough for flock. O_NOFOLLOW: in a folder that every user
  // may write to, a link at the name could point anywhere; O_NONBLOCK: a
  // FIFO planted there must not hold the run.
  constexpr int kFlags =
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Opened first without O_CREAT: in a sticky folder the kernel may
    // refuse O_CREAT on a file that another user made.
    fd = open(file.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      // Every user of the fleet opens it, whatever this run's umask; should
      // this fail, the others are told so when they open it.
      fchmod(fd, 0644);
      break;
    }
    // Made by another run between the two opens: open that one.
    if (errno != EEXIST || attempt == 2) break;
  }
  if (fd < 0) {
    const int cause = errno;
    return Fail("cannot open the lock file " + file + ": " +
                (cause == ELOOP ? "it is a symbolic link" : strerror(cause)));
  }
  struct stat facts {};
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    close(fd);
    return Fail("cannot open the lock file " + file +
                ": it is not a regular file");
  }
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

void FleetLock::Unlock(std::intptr_t handle) {
  flock(static_cast<int>(handle), LOCK_UN);
}

void FleetLock::ReleaseHandle(std::intptr_t handle) {
  close(static_cast<int>(handle));
}

}  // namespace ossimar
