#pragma once

#include <chrono>
#include <string>

namespace ossimar {

/// `when` as "YYYY/MM/DD HH:MM:SS" in local time: the prefix of a log line.
std::string LogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace ossimar
