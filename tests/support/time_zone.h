#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace ossimar::testing {

/// Sets the TZ variable for the life of the object and restores it after.
/// Zones written as a three-letter name and an offset west of UTC
/// ("JST-9", "NPT-5:45") read the same in the POSIX and the Windows C
/// runtime, and need no time zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* saved = getenv("TZ")) saved_ = saved;
    Set(zone);
  }
  ~ScopedTimeZone() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void Set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone : "");
    _tzset();
#else
    if (zone) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

  std::optional<std::string> saved_;
};

}  // namespace ossimar::testing
