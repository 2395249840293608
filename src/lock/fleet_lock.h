#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace ossimar {

/// How long a run waits for another run on the same fleet file to finish
/// acting: longer than a run's uploads with their retries and its rounds
/// of verification take by default.
inline constexpr std::chrono::minutes kFleetLockWait{30};

/// The variable that names the folder of the lock files instead of the
/// system's.
inline constexpr char kLockFolderVariable[] = "OSSIMAR_LOCK_DIR";

/// An advisory lock on a fleet, so that two runs on one fleet never act at
/// once, whatever happens to the fleet file meanwhile (rewritten, replaced
/// by renaming a new file over it, reached through a symbolic link). It is
/// held on lock files of its own, never on the fleet file: one named for
/// the path as given (made absolute) and one for the file it resolves to,
/// each "ossimar-" and the SHA-256 (hex) of that path, then ".lock", in the
/// folder that OSSIMAR_LOCK_DIR names, else the system's shared lock folder
/// (/run/lock, else /var/lock, else /tmp; on Windows %ProgramData%\ossimar,
/// else the temporary folder). A lock file is made when missing and never
/// written, truncated or removed (flock; LockFileEx on Windows). The fleet
/// file is not opened. The lock ends with the object or the process.
class FleetLock {
 public:
  /// Takes the lock on `path`. While another run holds it, tries again
  /// once a second on `clock`, calling `waiting` before the first wait,
  /// for at most `limit`; then fails. `waited`, when set, tells whether it
  /// had to wait.
  static Result<std::unique_ptr<FleetLock>> Take(
      const std::string& path, Clock& clock, std::chrono::seconds limit,
      const std::function<void()>& waiting, bool* waited = nullptr);

  /// Takes the lock on `path` if no other run holds it; null when one
  /// does.
  static Result<std::unique_ptr<FleetLock>> TryTake(const std::string& path);

  FleetLock(const FleetLock&) = delete;
  FleetLock& operator=(const FleetLock&) = delete;
  ~FleetLock();

 private:
  explicit FleetLock(std::vector<std::intptr_t> handles)
      : handles_(std::move(handles)) {}

  // Opens the lock files of `path`, in the order of their names, so that
  // every run takes them in one order.
  static Result<std::vector<std::intptr_t>> OpenLocks(const std::string& path);
  // Takes every lock or none: true when all are taken, false when another
  // run holds one of them.
  static Result<bool> TryLockAll(const std::vector<std::intptr_t>& handles);
  static void ReleaseAll(const std::vector<std::intptr_t>& handles);

  // Platform parts.
  //
  // The paths that name the fleet for the lock: `path` made absolute as
  // given, and the file it resolves to (the same when no link is on the
  // way), both in a form that two spellings of one file share.
  static Result<std::vector<std::string>> LockKeys(const std::string& path);
  // The folder of the lock files, ending with a separator.
  static Result<std::string> LockFolder();
  // Opens the lock file `file`, making it when missing, without following
  // a link planted at its name; its handle, or the reason.
  static Result<std::intptr_t> OpenForLock(const std::string& file);
  // Takes the lock without waiting: true when taken, false when another
  // holds it.
  static Result<bool> TryLock(std::intptr_t handle);
  static void Unlock(std::intptr_t handle);
  static void ReleaseHandle(std::intptr_t handle);

  std::vector<std::intptr_t> handles_;
};

}  // namespace ossimar
