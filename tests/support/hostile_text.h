#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ossimar::testing {

/// A text that a fleet file, a DNS answer or the service could hand the
/// program, and how a line of output must show it.
struct HostileText {
  const char* what;
  std::string text;
  std::string shown;
  /// How it shows once read from a JSON string, where each byte that is
  /// not UTF-8 has become U+FFFD; empty when that is `shown`.
  std::string shown_from_json = {};

  /// How it shows as a body of the service's on a line of its own, where
  /// quotes and backslashes stay plain; empty when that is `shown`.
  std::string shown_as_body = {};

  const std::string& ShownFromJSON() const {
    return shown_from_json.empty() ? shown : shown_from_json;
  }
  const std::string& ShownAsBody() const {
    return shown_as_body.empty() ? shown : shown_as_body;
  }
};

/// Texts that steer or forge a terminal's lines when printed raw: escape
/// sequences, a bell, line ends, C1 controls, bytes that are not UTF-8, a
/// bidirectional override; and an ordinary name, shown as written. All
/// in lower case, as DNS reports names.
const std::vector<HostileText>& HostileTexts();

/// The first character of `output` that a terminal would act on or that
/// reorders what it shows (a control other than the line feed, DEL, a C1
/// control, a byte that is not UTF-8, a bidirectional or zero-width format
/// character), described with its offset; empty when there is none.
std::string RawControl(std::string_view output);

}  // namespace ossimar::testing
