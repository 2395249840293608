#include "nagios/plugin_output.h"

#include <charconv>
#include <cmath>

#include "util/text.h"

namespace ossimar {

namespace {

constexpr double kSecondsPerDay = 24 * 60 * 60;

// Perfdata in the C locale, at most two decimals: "30", "14.4", "-1.25".
std::string Decimal(double value) {
  const double rounded = std::round(value * 100) / 100;
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, rounded,
                                          std::chars_format::fixed, 2);
  if (error != std::errc()) return "0";
  std::string out(text, end);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

double Days(std::chrono::duration<double> span) {
  return span.count() / kSecondsPerDay;
}

// "|" separates the text from perfdata in every line of the answer.
std::string Plain(std::string text) {
  for (char& c : text) {
    if (c == '|') c = '/';
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

PluginOutput::PluginOutput(const ExpiryPolicy& policy,
                           std::chrono::system_clock::time_point now,
                           bool fleet)
    : policy_(policy), now_(now), fleet_(fleet) {}

void PluginOutput::Add(const DomainReport& report) {
  ++domains_;
  // The name comes from outside: quoted when it holds anything but
  // printable ASCII, as in the text report.
  const std::string name = PlainOrQuoted(report.target.cname);
  if (domains_ == 1) first_name_ = name;
  std::size_t errors = 0;
  for (const Finding& finding : report.findings) {
    if (finding.severity == Finding::Severity::kError) ++errors;
    lines_.push_back(Plain(name + ": " +
                           std::string(SeverityName(finding.severity)) + "[" +
                           finding.code + "]: " + finding.message));
  }
  errors_ += errors;
  warnings_ += report.findings.size() - errors;
  if (errors > 0) {
    ++with_errors_;
  } else if (!report.findings.empty()) {
    ++with_warnings_;
  }
  if (report.served && report.served->leaf) {
    const CertificateFacts& leaf = *report.served->leaf;
    const std::chrono::seconds lifetime =
        Lifetime(leaf.not_before, leaf.not_after);
    const DaysLeft days{Days(leaf.not_after - now_),
                        Days(WarningWindow(policy_, lifetime)),
                        Days(ErrorWindow(policy_, lifetime))};
    if (!soonest_ || days.left < soonest_->left) soonest_ = days;
  }
}

int PluginOutput::ExitStatus() const {
  if (with_errors_ > 0) return kPluginCritical;
  if (with_warnings_ > 0) return kPluginWarning;
  return kPluginOk;
}

std::string PluginOutput::Text() const {
  static constexpr const char* kStates[] = {"OK", "WARNING", "CRITICAL"};
  std::string summary;
  if (fleet_ || domains_ != 1) {
    summary = Count(domains_, "domain", "domains") + ": " +
              std::to_string(domains_ - with_errors_ - with_warnings_) +
              " healthy, " + std::to_string(with_warnings_) +
              " with warnings, " + std::to_string(with_errors_) +
              " with errors";
  } else if (errors_ + warnings_ == 0) {
    summary = first_name_ + " healthy";
  } else {
    summary = first_name_ + ": " + Count(errors_, "error", "errors") + ", " +
              Count(warnings_, "warning", "warnings");
  }
  std::string text = std::string("OSSIMAR ") + kStates[ExitStatus()] + " - " +
                     Plain(summary) + " | domains=" +
                     std::to_string(domains_) +
                     " errors=" + std::to_string(errors_) +
                     " warnings=" + std::to_string(warnings_);
  if (soonest_) {
    // Ranges as the plugin guidelines write them: "30:" alerts below 30.
    text += " days_left=" + Decimal(soonest_->left) + ";" +
            Decimal(soonest_->warning) + ":;" + Decimal(soonest_->critical) +
            ":";
  }
  text += '\n';
  for (const std::string& line : lines_) text += line + '\n';
  return text;
}

std::string PluginUnknown(const std::string& why) {
  return "OSSIMAR UNKNOWN - " + Plain(why) + "\n";
}

}  // namespace ossimar
