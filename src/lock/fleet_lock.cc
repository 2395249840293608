#include "lock/fleet_lock.h"

#include <algorithm>
#include <string>

#include "x509/certificate_facts.h"

namespace ossimar {
namespace {

std::string Spoken(std::chrono::seconds wait) {
  if (wait.count() % 60 == 0) return std::to_string(wait.count() / 60) + " min";
  return std::to_string(wait.count()) + " s";
}

}  // namespace

Result<std::vector<std::intptr_t>> FleetLock::OpenLocks(
    const std::string& path) {
  Result<std::vector<std::string>> keys = LockKeys(path);
  if (!keys) return Fail(std::move(keys.error()));
  Result<std::string> folder = LockFolder();
  if (!folder) return Fail(std::move(folder.error()));
  std::vector<std::string> files;
  for (const std::string& key : *keys) {
    const std::string digest = SHA256Hex(key);
    if (digest.empty()) return Fail("cannot name the lock file of " + key);
    files.push_back(*folder + "ossimar-" + digest + ".lock");
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::vector<std::intptr_t> handles;
  for (const std::string& file : files) {
    Result<std::intptr_t> handle = OpenForLock(file);
    if (!handle) {
      ReleaseAll(handles);
      return Fail(std::move(handle.error()));
    }
    handles.push_back(*handle);
  }
  return handles;
}

Result<bool> FleetLock::TryLockAll(const std::vector<std::intptr_t>& handles) {
  // A run never waits holding a part of the lock: two runs that each hold
  // a part would keep each other out.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    Result<bool> taken = TryLock(handles[i]);
    if (!taken || !*taken) {
      for (std::size_t j = 0; j < i; ++j) Unlock(handles[j]);
      return taken;
    }
  }
  return true;
}

void FleetLock::ReleaseAll(const std::vector<std::intptr_t>& handles) {
  for (std::intptr_t handle : handles) ReleaseHandle(handle);
}

Result<std::unique_ptr<FleetLock>> FleetLock::Take(
    const std::string& path, Clock& clock, std::chrono::seconds limit,
    const std::function<void()>& waiting, bool* waited) {
  Result<std::vector<std::intptr_t>> handles = OpenLocks(path);
  if (!handles) {
    return Wrap("cannot lock the fleet file " + path, handles.error());
  }
  if (waited != nullptr) *waited = false;
  const auto give_up = clock.Now() + limit;
  bool told = false;
  for (;;) {
    Result<bool> taken = TryLockAll(*handles);
    if (!taken) {
      ReleaseAll(*handles);
      return Wrap("cannot lock the fleet file " + path, taken.error());
    }
    if (*taken) {
      return std::unique_ptr<FleetLock>(new FleetLock(std::move(*handles)));
    }
    if (clock.Now() >= give_up) {
      ReleaseAll(*handles);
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
  Result<std::vector<std::intptr_t>> handles = OpenLocks(path);
  if (!handles) {
    return Wrap("cannot lock the fleet file " + path, handles.error());
  }
  Result<bool> taken = TryLockAll(*handles);
  if (!taken || !*taken) ReleaseAll(*handles);
  if (!taken) return Wrap("cannot lock the fleet file " + path, taken.error());
  if (!*taken) return std::unique_ptr<FleetLock>();
  return std::unique_ptr<FleetLock>(new FleetLock(std::move(*handles)));
}

FleetLock::~FleetLock() {
  for (std::intptr_t handle : handles_) Unlock(handle);
  ReleaseAll(handles_);
}

}  // namespace ossimar
