// Parses the arguments in the input (one per line) with each of the three
// real option sets and compares the outcome, the messages, the values and
// the arguments left over with a model of the documented rules.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/flag_set.h"
#include "cli/handlers.h"
#include "util/text.h"

namespace ossimar::fuzz {
namespace {

struct OptionKind {
  std::string_view name;
  bool is_switch;
};

constexpr OptionKind kSetOptions[] = {
    {"u", false},
    {"hostURL", false},
    {"cname", false},
    {"tenantID", false},
    {"cert", false},
    {"key", false},
    {"useLetsencrypt", true},
    {"insecure", true},
    {"verifySuccess", true},
};
constexpr OptionKind kDeleteOptions[] = {
    {"tenantID", false},         {"u", false},
    {"hostURL", false},          {"insecure", true},
    {"skipRouterRequest", true},
};
constexpr OptionKind kFaviconOptions[] = {
    {"icon", false},    {"cname", false},   {"u", false},
    {"hostURL", false}, {"insecure", true},
};

struct Outcome {
  ParseOutcome kind = ParseOutcome::kOk;
  std::string message;  // the error line, for kError
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> rest;
};

std::optional<std::string> SwitchText(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) return "true";
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == no) return "false";
  }
  return std::nullopt;
}

// The rules as a user reads them: one or two hyphens and a name, "=value"
// or (text options only) the next argument as value, a stop at the first
// non-option, at "-" and after "--", help for -h and -help.
Outcome Model(std::span<const OptionKind> kinds,
              std::map<std::string, std::string, std::less<>> values,
              const std::vector<std::string>& args) {
  Outcome outcome;
  const auto fail = [&](std::string message) {
    outcome.kind = ParseOutcome::kError;
    outcome.message = std::move(message);
    return outcome;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    const std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::string name = body;
    std::optional<std::string> value;
    if (const std::size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const OptionKind* kind = nullptr;
    for (const OptionKind& k : kinds) {
      if (k.name == name) kind = &k;
    }
    if (kind == nullptr) {
      if (name == "h" || name == "help") {
        outcome.kind = ParseOutcome::kHelp;
        return outcome;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (kind->is_switch) {
      if (!value) {
        values[name] = "true";
        continue;
      }
      const std::optional<std::string> text = SwitchText(*value);
      if (!text) {
        return fail("invalid boolean value " + Quote(*value) + " for -" + name +
                    ": parse error");
      }
      values[name] = *text;
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    values[name] = *value;
  }
  outcome.values = std::move(values);
  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                      args.end());
  return outcome;
}

void Check(FlagSet flags, std::span<const OptionKind> kinds,
           const std::vector<std::string>& args, std::string_view input) {
  std::map<std::string, std::string, std::less<>> defaults;
  for (const OptionKind& kind : kinds) {
    const std::optional<std::string> value = flags.Lookup(kind.name);
    FUZZ_CHECK(value.has_value(), input, std::string(kind.name));
    defaults[std::string(kind.name)] = *value;
  }
  std::ostringstream listing;
  flags.PrintUsage(listing);

  const Outcome expected = Model(kinds, defaults, args);
  std::ostringstream err;
  const ParseOutcome outcome = flags.Parse(args, err);
  FUZZ_CHECK(outcome == expected.kind, input, flags.name());

  switch (outcome) {
    case ParseOutcome::kOk:
      FUZZ_CHECK(err.str().empty(), input, err.str());
      for (const auto& [name, value] : expected.values) {
        FUZZ_CHECK(flags.Lookup(name) == value, input, name);
      }
      FUZZ_CHECK(flags.Args() == expected.rest, input, flags.name());
      break;
    case ParseOutcome::kHelp:
      FUZZ_CHECK(err.str() == listing.str(), input, err.str());
      break;
    case ParseOutcome::kError:
      FUZZ_CHECK(err.str() == expected.message + "\n" + listing.str(), input,
                 err.str());
      break;
  }
  // The listing shows the defaults, whatever was parsed.
  std::ostringstream after;
  flags.PrintUsage(after);
  FUZZ_CHECK(after.str() == listing.str(), input, after.str());
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    std::size_t start = 0;
    for (std::size_t end; (end = input.find('\n', start)) != input.npos;
         start = end + 1) {
      args.emplace_back(input.substr(start, end - start));
    }
    args.emplace_back(input.substr(start));
  }

  namespace fuzz = ossimar::fuzz;
  ossimar::cmdSetHandler set;
  fuzz::Check(set.GetFlags(), fuzz::kSetOptions, args, input);
  ossimar::cmdDeleteHandler del;
  fuzz::Check(del.GetFlags(), fuzz::kDeleteOptions, args, input);
  ossimar::cmdFaviconHandler favicon;
  fuzz::Check(favicon.GetFlags(), fuzz::kFaviconOptions, args, input);
  return 0;
}
