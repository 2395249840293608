#include "cli/app.h"

#include <functional>
#include <ostream>

#include "cli/handlers.h"
#include "cli/help_text.h"
#include "cli/version.h"
#include "nagios/plugin_output.h"

namespace ossimar {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

bool IsHelpRequest(const std::string& arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help";
}

// Whether `options` switch -nagios on, which makes even an option error
// an answer by the plugin rules. Read without the parser, which stopped at
// the error, maybe before the switch.
bool AsksForPlugin(const std::vector<std::string>& options) {
  bool asked = false;
  for (const std::string& option : options) {
    if (option == "--") break;
    std::string_view name(option);
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      continue;
    }
    if (name == "nagios") asked = true;
    if (name.starts_with("nagios=")) {
      const std::string_view value = name.substr(7);
      asked = value == "1" || value == "t" || value == "T" ||
              value == "true" || value == "TRUE" || value == "True";
    }
  }
  return asked;
}

}  // namespace

void App::displayUsage(const FlagSet& set_flags, const FlagSet& delete_flags,
                       const FlagSet& favicon_flags) {
  // Flushed first so that a terminal shows everything in the order written.
  console_.out.flush();
  set_flags.PrintUsage(console_.err);
  delete_flags.PrintUsage(console_.err);
  favicon_flags.PrintUsage(console_.err);
  console_.err.flush();
  console_.out << kHelpText << '\n';
  console_.out.flush();
}

int App::Start(const std::vector<std::string>& args, int retries,
               int delay_seconds) {
  cmdSetHandler set_handler;
  cmdDeleteHandler delete_handler;
  cmdFaviconHandler favicon_handler;
  FlagSet set_flags = set_handler.GetFlags();
  FlagSet delete_flags = delete_handler.GetFlags();
  FlagSet favicon_flags = favicon_handler.GetFlags();
  // Not in the listings of displayUsage: check is asked for by name.
  cmdCheckHandler check_handler;
  FlagSet check_flags = check_handler.GetFlags();
  cmdStatusHandler status_handler;
  FlagSet status_flags = status_handler.GetFlags();
  cmdSyncHandler sync_handler;
  FlagSet sync_flags = sync_handler.GetFlags();

  if (args.size() < 2) {
    console_.out << "set/delete/favicon sub command is required\n";
    displayUsage(set_flags, delete_flags, favicon_flags);
    return kExitUsage;
  }

  const std::string& command = args[1];
  if (IsVersionRequest(command)) {
    console_.out << VersionLine() << '\n';
    console_.out.flush();
    return kExitOk;
  }
  FlagSet* flags = nullptr;
  std::function<Status()> process;
  // Sub-commands that tell apart more outcomes than success and failure.
  std::function<Result<int>()> run;
  // Where a failure's message goes: standard output, unless the
  // sub-command keeps that for JSON Lines.
  std::ostream* failure_out = &console_.out;
  if (command == "set") {
    flags = &set_flags;
    process = [&] {
      return set_handler.Process(client_, retries, delay_seconds, console_);
    };
  } else if (command == "delete") {
    flags = &delete_flags;
    process = [&] { return delete_handler.Process(client_, console_); };
  } else if (command == "favicon") {
    flags = &favicon_flags;
    process = [&] { return favicon_handler.Process(client_, console_); };
  } else if (command == "check") {
    flags = &check_flags;
    process = [&] { return check_handler.Process(console_.clock.Now(), console_); };
  } else if (command == "status") {
    flags = &status_flags;
    run = [&]() -> Result<int> {
      if (status_handler.json()) failure_out = &console_.err;
      Result<int> exit_status =
          status_handler.Process(client_, resolvers_, console_);
      if (!exit_status && status_handler.nagios()) {
        // A plugin that cannot judge says so in its one line.
        console_.out << PluginUnknown(exit_status.error().message());
        return kPluginUnknown;
      }
      return exit_status;
    };
  } else if (command == "sync") {
    flags = &sync_flags;
    run = [&]() -> Result<int> {
      if (sync_handler.json()) failure_out = &console_.err;
      return sync_handler.Process(client_, retries, delay_seconds, console_);
    };
  } else {
    displayUsage(set_flags, delete_flags, favicon_flags);
    return IsHelpRequest(command) ? kExitOk : kExitUsage;
  }

  const std::vector<std::string> options(args.begin() + 2, args.end());
  console_.out.flush();
  ParseOutcome outcome = flags->Parse(options, console_.err);
  console_.err.flush();
  if (outcome == ParseOutcome::kHelp) return kExitOk;
  if (outcome == ParseOutcome::kError) {
    if (command == "status" && AsksForPlugin(options)) {
      console_.out << PluginUnknown("invalid options, see the usage above");
      console_.out.flush();
      return kPluginUnknown;
    }
    return kExitUsage;
  }

  if (!run) {
    run = [&]() -> Result<int> {
      Status status = process();
      if (!status) return Fail(std::move(status.error()));
      return kExitOk;
    };
  }
  Result<int> exit_status = run();
  // An empty message: the sub-command has said why itself (check -json).
  if (!exit_status && !exit_status.error().message().empty()) {
    *failure_out << exit_status.error().message() << "\n\n";
  }
  console_.out.flush();
  console_.err.flush();
  return exit_status ? *exit_status : kExitFailed;
}

}  // namespace ossimar
