/*
 * Turns findings into printable lines and tells whether errors are among them.
 */
#include "findings/finding.h"

#include <algorithm>

namespace ossimar {

std::string_view SeverityName(Finding::Severity severity) {
  return severity == Finding::Severity::kError ? "error" : "warning";
}

std::string FindingLine(const Finding& finding) {
  return std::string(SeverityName(finding.severity)) + ": " + finding.message;
}

bool HasError(const std::vector<Finding>& findings) {
  // An empty list has no error, nor has one with only warnings.
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) {
    return f.severity == Finding::Severity::kError;
  });
}

}  // namespace ossimar
