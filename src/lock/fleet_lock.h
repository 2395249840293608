#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/error.h"

namespace ossimar {

/// How long a run waits for another run on the same fleet file to finish
/// acting: longer than a run's uploads with their retries and its rounds
/// of verification take by default.
inline constexpr std::chrono::minutes kFleetLockWait{30};

/// An advisory lock on a fleet file (flock; LockFileEx on Windows), so that
/// two runs on one fleet never act at once. The file is only opened for
/// reading; the lock ends with the object or the process.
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
  explicit FleetLock(std::intptr_t handle) : handle_(handle) {}

  // Opens `path` for reading; its handle, or the system's reason.
  static Result<std::intptr_t> OpenForLock(const std::string& path);
  // Takes the lock without waiting: true when taken, false when another
  // holds it.
  static Result<bool> TryLock(std::intptr_t handle);
  static void ReleaseHandle(std::intptr_t handle);

  std::intptr_t handle_;
};

}  // namespace ossimar
