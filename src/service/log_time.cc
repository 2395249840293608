/*
 * Formats a time point as local calendar time through each platform's reentrant conversion, whose
 * two arguments come in opposite orders.
 */
#include "service/log_time.h"

#include <cstdio>
#include <ctime>

namespace ossimar {

std::string LogTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[64];
  // `tm_year` counts from 1900 and `tm_mon` from 0.
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace ossimar
