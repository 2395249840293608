#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/flag_set.h"
#include "client/http_client.h"
#include "util/console.h"

namespace ossimar {

/// The front end: picks the sub-command, has its options parsed, runs it
/// and reports the outcome on the console.
class App {
 public:
  /// Where a run takes the current time from.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  App(HTTPClient& client, const Console& console,
      Clock clock = [] { return std::chrono::system_clock::now(); })
      : client_(client), console_(console), clock_(std::move(clock)) {}

  /// Runs the sub-command named in `args` (which start with the program
  /// name). `retries` and `delay_seconds` pace the check that a new
  /// certificate took effect. Returns the process exit status: 0 on
  /// success or a help request, 1 when the sub-command failed, 2 for a
  /// rejected option or a missing or unknown sub-command.
  int Start(const std::vector<std::string>& args, int retries,
            int delay_seconds);

  /// Writes the three option listings to the error stream, then the help
  /// text to the output stream.
  void displayUsage(const FlagSet& set_flags, const FlagSet& delete_flags,
                    const FlagSet& favicon_flags);

 private:
  HTTPClient& client_;
  Console console_;
  Clock clock_;
};

}  // namespace ossimar
