#include "cli/flag_set.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <ostream>

#include "util/text.h"

namespace ossimar {

namespace {

constexpr std::string_view kOptionsHint =
    "options start with \"-\"; a switch is turned off as -name=false";

std::optional<bool> ParseSwitchValue(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {
      "1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {
      "0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(kTrue, value) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, value) != kFalse.end()) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::AddText(std::string* target, std::string name,
                      std::string default_value, std::string usage) {
  *target = default_value;
  Option option;
  option.name = std::move(name);
  option.usage = std::move(usage);
  option.default_text = std::move(default_value);
  option.text = target;
  options_.push_back(std::move(option));
}

void FlagSet::AddSwitch(bool* target, std::string name, bool default_value,
                        std::string usage) {
  *target = default_value;
  Option option;
  option.name = std::move(name);
  option.usage = std::move(usage);
  option.default_switch = default_value;
  option.flag = target;
  options_.push_back(std::move(option));
}

void FlagSet::AddInt(int* target, std::string name, int default_value,
                     int min_value, int max_value, std::string usage) {
  *target = default_value;
  Option option;
  option.name = std::move(name);
  option.usage = std::move(usage);
  option.default_number = default_value;
  option.min_number = min_value;
  option.max_number = max_value;
  option.number = target;
  options_.push_back(std::move(option));
}

void FlagSet::AddChecked(std::string* target, std::string name,
                         std::string default_value, std::string usage,
                         Check check) {
  AddText(target, std::move(name), std::move(default_value),
          std::move(usage));
  options_.back().check = std::move(check);
}

void FlagSet::NoteGiven(std::string_view name, bool* given) {
  *given = false;
  for (Option& option : options_) {
    if (option.name == name) option.given = given;
  }
}

const FlagSet::Option* FlagSet::Find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::optional<std::string> FlagSet::Lookup(std::string_view name) const {
  const Option* option = Find(name);
  if (option == nullptr) return std::nullopt;
  if (option->flag != nullptr) return *option->flag ? "true" : "false";
  if (option->number != nullptr) return std::to_string(*option->number);
  return *option->text;
}

ParseOutcome FlagSet::Failf(std::ostream& err,
                            const std::string& message) const {
  err << message << '\n';
  PrintUsage(err);
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args,
                            std::ostream& err) {
  rest_.clear();
  for (const Option& option : options_) {
    if (option.given != nullptr) *option.given = false;
  }
  std::size_t next = 0;
  // Why an argument left over is no option, for a set that refuses them:
  // after a bare switch, a word such as "false" was meant as its value.
  std::string hint(kOptionsHint);
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {
        ++next;  // "--" ends the options and is consumed
        hint = "nothing after \"--\" is read as an option";
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf(err, "bad flag syntax: " + arg);
    }
    ++next;

    // The name cannot start with "=", so the search begins at 1.
    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* option = Find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return ParseOutcome::kHelp;
      }
      return Failf(err, "flag provided but not defined: -" + std::string(name));
    }

    if (option->given != nullptr) *option->given = true;
    hint = kOptionsHint;
    if (option->flag != nullptr) {
      if (!value) {
        *option->flag = true;
        if (next < args.size() && ParseSwitchValue(args[next])) {
          hint = "a switch takes no separate value: write " + arg + "=" +
                 args[next];
        }
        continue;
      }
      std::optional<bool> parsed = ParseSwitchValue(*value);
      if (!parsed) {
        return Failf(err, "invalid boolean value " + Quote(*value) + " for -" +
                              std::string(name) + ": parse error");
      }
      *option->flag = *parsed;
      continue;
    }

    if (!value && next < args.size()) value = args[next++];
    if (!value) {
      return Failf(err, "flag needs an argument: -" + std::string(name));
    }
    if (option->number != nullptr) {
      int number = 0;
      const char* end = value->data() + value->size();
      const std::string_view digits =
          value->starts_with('+') ? value->substr(1) : *value;
      const auto [stop, error] =
          std::from_chars(digits.data(), end, number);
      const std::string invalid = "invalid value " + Quote(*value) +
                                  " for flag -" + std::string(name) + ": ";
      if (digits.empty() || error == std::errc::invalid_argument ||
          stop != end) {
        return Failf(err, invalid + "parse error");
      }
      if (error == std::errc::result_out_of_range ||
          number < option->min_number || number > option->max_number) {
        return Failf(err, invalid + "must be between " +
                              std::to_string(option->min_number) + " and " +
                              std::to_string(option->max_number));
      }
      *option->number = number;
      continue;
    }
    if (option->check) {
      if (std::optional<std::string> why = option->check(*value)) {
        return Failf(err, "invalid value " + Quote(*value) + " for flag -" +
                              std::string(name) + ": " + *why);
      }
    }
    *option->text = std::string(*value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  if (refuse_arguments_ && !rest_.empty()) {
    return Failf(err,
                 "not an option: " + Quote(rest_.front()) + " (" + hint + ")");
  }
  return ParseOutcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& err) const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::ranges::sort(sorted, {}, &Option::name);

  err << "Usage of " << name_ << ":\n";
  for (const Option* option : sorted) {
    err << "  -" << option->name;
    if (option->check) {
      err << " value";
    } else if (option->text != nullptr) {
      err << " string";
    }
    if (option->number != nullptr) err << " int";
    err << "\n    \t" << option->usage;
    if (option->text != nullptr && !option->default_text.empty()) {
      err << " (default " << Quote(option->default_text) << ")";
    } else if (option->flag != nullptr && option->default_switch) {
      err << " (default true)";
    } else if (option->number != nullptr && option->default_number != 0) {
      err << " (default " << option->default_number << ")";
    }
    err << '\n';
  }
}

}  // namespace ossimar
