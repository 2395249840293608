#pragma once

// A plain reading of UTF-8 for the fuzzers to check the product against:
// the table of well-formed byte sequences from the Unicode standard,
// written without looking at the product's decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ossimar::fuzz {

struct Utf8Char {
  std::size_t length;  // 0 when no well-formed sequence starts here
  char32_t code_point;
};

inline Utf8Char ReadUtf8(std::string_view text, std::size_t at) {
  struct Row {
    std::uint8_t first_low, first_high, second_low, second_high;
    std::size_t length;
  };
  // Well-formed sequences of two to four bytes; every byte after the
  // second lies in 80..BF.
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3},
      {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[at + i]);
  };
  if (byte(0) < 0x80) return {1, byte(0)};
  for (const Row& row : kRows) {
    if (byte(0) < row.first_low || byte(0) > row.first_high) continue;
    if (text.size() - at < row.length) return {0, 0};
    if (byte(1) < row.second_low || byte(1) > row.second_high) return {0, 0};
    char32_t value = byte(0) & (0xFF >> (row.length + 1));
    value = (value << 6) | (byte(1) & 0x3F);
    for (std::size_t i = 2; i < row.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return {0, 0};
      value = (value << 6) | (byte(i) & 0x3F);
    }
    return {row.length, value};
  }
  return {0, 0};
}

inline bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = ReadUtf8(text, at);
    if (c.length == 0) return false;
    at += c.length;
  }
  return true;
}

/// `text` with each byte that does not belong to a well-formed sequence
/// replaced by U+FFFD.
inline std::string WithReplacementChars(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = ReadUtf8(text, at);
    if (c.length == 0) {
      out += "\xEF\xBF\xBD";
      at += 1;
    } else {
      out.append(text.substr(at, c.length));
      at += c.length;
    }
  }
  return out;
}

}  // namespace ossimar::fuzz
