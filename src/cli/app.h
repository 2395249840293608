#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/flag_set.h"
#include "cli/handlers.h"
#include "client/http_client.h"
#include "input/console.h"

namespace ossimar {

/// How a real run paces the check that a new certificate took effect:
/// 10 retries after the first attempt, each attempt after a minute.
inline constexpr int kVerifyRetries = 10;
inline constexpr int kVerifyDelaySeconds = 60;

/// The front end: picks the sub-command, has its options parsed, runs it
/// and reports the outcome on the console.
class App {
 public:
  /// `resolvers` makes the DNS resolver of `status`; without one, status
  /// fails.
  App(HTTPClient& client, const Console& console,
      ResolverFactory resolvers = {})
      : client_(client), console_(console), resolvers_(std::move(resolvers)) {}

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
  ResolverFactory resolvers_;
};

}  // namespace ossimar
