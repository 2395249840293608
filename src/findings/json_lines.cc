#include "findings/json_lines.h"

#include <cstdio>

#include "util/utf8.h"

namespace ossimar {

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        }
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      i += AppendRuneOrReplacement(out, text, i);
    }
  }
  out += '"';
}

}  // namespace

void JsonLine::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) text_ += ',';
    has_member_.back() = true;
  }
}

JsonLine& JsonLine::Key(std::string_view key) {
  Separate();
  AppendEscaped(text_, key);
  text_ += ':';
  after_key_ = true;
  return *this;
}

JsonLine& JsonLine::String(std::string_view text) {
  Separate();
  AppendEscaped(text_, text);
  return *this;
}

JsonLine& JsonLine::Int(std::int64_t value) {
  Separate();
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Bool(bool value) {
  Separate();
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::Null() {
  Separate();
  text_ += "null";
  return *this;
}

JsonLine& JsonLine::BeginObject() {
  Separate();
  text_ += '{';
  has_member_.push_back(false);
  return *this;
}

JsonLine& JsonLine::EndObject() {
  text_ += '}';
  has_member_.pop_back();
  return *this;
}

JsonLine& JsonLine::BeginArray() {
  Separate();
  text_ += '[';
  has_member_.push_back(false);
  return *this;
}

JsonLine& JsonLine::EndArray() {
  text_ += ']';
  has_member_.pop_back();
  return *this;
}

JsonLine& JsonLine::Strings(const std::vector<std::string>& texts) {
  BeginArray();
  for (const std::string& text : texts) String(text);
  return EndArray();
}

JsonLine& JsonLine::Findings(const std::vector<Finding>& findings) {
  BeginArray();
  for (const Finding& finding : findings) {
    BeginObject();
    Key("severity").String(SeverityName(finding.severity));
    Key("code").String(finding.code);
    Key("message").String(finding.message);
    EndObject();
  }
  return EndArray();
}

}  // namespace ossimar
