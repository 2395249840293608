#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ossimar {

/// One problem that `check`, `status` or `sync` reports.
struct Finding {
  enum class Severity { kError, kWarning };
  Severity severity = Severity::kError;
  /// Stable and part of the interface (README lists them): what kind of
  /// problem, for scripts, e.g. "dns-missing".
  std::string code;
  /// One line that names what was found and the fix, without its
  /// "error: " or "warning: " prefix.
  std::string message;

  friend bool operator==(const Finding&, const Finding&) = default;
};

/// "error" or "warning".
std::string_view SeverityName(Finding::Severity severity);

/// The line printed for `finding`: "error: " or "warning: " + message.
std::string FindingLine(const Finding& finding);

/// Whether any of `findings` is an error.
bool HasError(const std::vector<Finding>& findings);

}  // namespace ossimar
