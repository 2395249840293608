#include "lock/fleet_lock.h"

#include <string>

namespace ossimar {
namespace {

std::string Spoken(std::chrono::seconds wait) {
  if (wait.count() % 60 == 0) return std::to_string(wait.count() / 60) + " min";
  return std::to_string(wait.count()) + " s";
}

}  // namespace

Result<std::unique_ptr<FleetLock>> FleetLock::Take(
    const std::string& path, Clock& clock, std::chrono::seconds limit,
    const std::function<void()>& waiting, bool* waited) {
  Result<std::intptr_t> handle = OpenForLock(path);
  if (!handle) {
    return Wrap("cannot lock the fleet file " + path, handle.error());
  }
  if (waited != nullptr) *waited = false;
  const auto give_up = clock.Now() + limit;
  bool told = false;
  for (;;) {
    Result<bool> taken = TryLock(*handle);
    if (!taken) {
      ReleaseHandle(*handle);
      return Wrap("cannot lock the fleet file " + path, taken.error());
    }
    if (*taken) return std::unique_ptr<FleetLock>(new FleetLock(*handle));
    if (clock.Now() >= give_up) {
      ReleaseHandle(*handle);
      return Fail("another sync of " + path + " is still acting after " +
                  Spoken(limit) + "; nothing was sent");
    }
    if (!told && waiting) waiting();
    told = true;
    if (waited != nullptr) *waited = true;
    clock.SleepFor(std::chrono::seconds(1));
  }
}

Result<std::unique_ptr<FleetLock>> FleetLock::TryTake(const std::string& path) {
  Result<std::intptr_t> handle = OpenForLock(path);
  if (!handle) {
    return Wrap("cannot lock the fleet file " + path, handle.error());
  }
  Result<bool> taken = TryLock(*handle);
  if (!taken || !*taken) ReleaseHandle(*handle);
  if (!taken) return Wrap("cannot lock the fleet file " + path, taken.error());
  if (!*taken) return std::unique_ptr<FleetLock>();
  return std::unique_ptr<FleetLock>(new FleetLock(*handle));
}

FleetLock::~FleetLock() { ReleaseHandle(handle_); }

}  // namespace ossimar
