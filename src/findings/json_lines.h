#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"

namespace ossimar {

/// Builds one JSON object on one line, for the JSON Lines that `check`,
/// `status` and `sync` print with -json. Keys appear in the order they are
/// added; text is written as UTF-8 with the escapes JSON requires (bytes
/// that are not UTF-8 become U+FFFD).
class JsonLine {
 public:
  JsonLine& Key(std::string_view key);
  JsonLine& String(std::string_view text);
  JsonLine& Int(std::int64_t value);
  JsonLine& Bool(bool value);
  JsonLine& Null();
  JsonLine& BeginObject();
  JsonLine& EndObject();
  JsonLine& BeginArray();
  JsonLine& EndArray();
  /// An array of strings.
  JsonLine& Strings(const std::vector<std::string>& texts);
  /// [{"severity", "code", "message"}, ...]
  JsonLine& Findings(const std::vector<Finding>& findings);

  /// The text so far; a finished object when every Begin has its End.
  const std::string& text() const { return text_; }

 private:
  void Separate();

  std::string text_;
  /// Whether the innermost open object or array has a member already.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace ossimar
