#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "util/utf8.h"

namespace ossimar {

namespace {

// Label values and help texts must be UTF-8; the format escapes the
// backslash and the line feed in both, and the double quote in values.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      i += AppendRuneOrReplacement(out, text, i);
      continue;
    }
    ++i;
  }
}

}  // namespace

std::string MetricValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return "NaN";
  return std::string(text, end);
}

void Exposition::Gauge(std::string_view name, std::string_view help) {
  const auto [it, added] = index_.try_emplace(std::string(name), families_.size());
  if (!added) return;
  Family family;
  family.head = "# HELP " + std::string(name) + " ";
  AppendEscaped(family.head, help, false);
  family.head += "\n# TYPE " + std::string(name) + " gauge\n";
  families_.push_back(std::move(family));
}

void Exposition::Sample(std::string_view name, const Labels& labels,
                        double value) {
  const auto it = index_.find(name);
  if (it == index_.end()) return;
  std::string& out = families_[it->second].samples;
  out += name;
  if (!labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      AppendEscaped(out, text, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += MetricValue(value);
  out += '\n';
}

std::string Exposition::Text() const {
  std::string text;
  for (const Family& family : families_) {
    text += family.head;
    text += family.samples;
  }
  return text;
}

}  // namespace ossimar
