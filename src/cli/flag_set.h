#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ossimar {

/// How a parse ended.
enum class ParseOutcome {
  kOk,
  /// -h or -help was given; the listing has been written.
  kHelp,
  /// A bad argument; its message and the listing have been written.
  kError,
};

/// A named set of command-line options bound to caller-owned storage.
///
/// Options are written with one or two hyphens. A text option takes its
/// value after "=" or from the next argument; a switch is true when given
/// bare and takes a value only after "=". Parsing stops at the first
/// argument that is not an option, at a lone "-" and after "--"; a set
/// that refuses arguments rejects whatever is left there instead.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  /// Makes an argument that is not an option (a word, a lone "-", anything
  /// after "--") a bad argument, named in the message, instead of the end
  /// of the options: the set takes options only.
  void RefuseArguments() { refuse_arguments_ = true; }

  /// Defines a text option; `*target` is set to `default_value` now and to
  /// each value given later. `target` must outlive the set's parses.
  void AddText(std::string* target, std::string name, std::string default_value,
               std::string usage);
  /// Defines a switch, bound like AddText.
  void AddSwitch(bool* target, std::string name, bool default_value,
                 std::string usage);

  /// Defines a whole-number option, bound like AddText; a value outside
  /// [min_value, max_value] is rejected as an invalid value.
  void AddInt(int* target, std::string name, int default_value, int min_value,
              int max_value, std::string usage);

  /// Checks a text option's value when it is given: returns why the value
  /// is unusable, or nothing when it is fine.
  using Check = std::function<std::optional<std::string>(std::string_view)>;

  /// Defines a text option, bound like AddText, whose values must pass
  /// `check`; a value that fails it is rejected as an invalid value.
  void AddChecked(std::string* target, std::string name,
                  std::string default_value, std::string usage, Check check);

  /// Sets `*given` to false now, and to whether option `name` (already
  /// defined) was given at each parse: a given value wins over one from
  /// elsewhere, also when it equals the default.
  void NoteGiven(std::string_view name, bool* given);

  /// Parses `args` (without the program or sub-command name). Messages and
  /// listings go to `err`; nothing is written on success.
  ParseOutcome Parse(const std::vector<std::string>& args, std::ostream& err);

  /// Writes "Usage of <name>:" and the options, sorted by name, to `err`.
  void PrintUsage(std::ostream& err) const;

  /// The current value of option `name` as text ("true" or "false" for a
  /// switch), or nothing when the set has no such option.
  std::optional<std::string> Lookup(std::string_view name) const;

  const std::string& name() const { return name_; }
  /// The arguments left after the last parse stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string default_text;  // for text options
    bool default_switch = false;
    int default_number = 0;       // for whole-number options
    int min_number = 0;
    int max_number = 0;
    std::string* text = nullptr;  // exactly one of text, flag and number
    bool* flag = nullptr;         // is set
    int* number = nullptr;
    Check check{};  // for checked text options
    bool* given = nullptr;
  };

  const Option* Find(std::string_view name) const;
  ParseOutcome Failf(std::ostream& err, const std::string& message) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  bool refuse_arguments_ = false;
};

}  // namespace ossimar
