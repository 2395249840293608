#pragma once

#include <cstddef>
#include <string_view>

namespace ossimar {

/// One step of UTF-8 decoding.
struct DecodedRune {
  /// The code point, or -1 when the bytes at the position are not valid
  /// UTF-8.
  long code_point;
  /// Bytes consumed: the sequence length, or 1 for an invalid byte, so that
  /// every byte of a broken sequence is reported on its own.
  std::size_t width;
};

/// Decodes the character that starts at `text[at]` (which must exist).
/// Overlong forms, surrogates, values past U+10FFFF and truncated sequences
/// are invalid.
inline DecodedRune DecodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  const std::size_t left = text.size() - at;
  const auto continuation = [&](std::size_t i, unsigned char low = 0x80,
                                unsigned char high = 0xbf) {
    return i < left && byte(at + i) >= low && byte(at + i) <= high;
  };
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (!continuation(1)) return {-1, 1};
    return {((lead & 0x1fL) << 6) | (byte(at + 1) & 0x3f), 2};
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    // The second byte's range rules out overlong forms (after E0) and
    // surrogates (after ED).
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    if (!continuation(1, low, high) || !continuation(2)) return {-1, 1};
    return {((lead & 0x0fL) << 12) | ((byte(at + 1) & 0x3fL) << 6) |
                (byte(at + 2) & 0x3f),
            3};
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) {
      return {-1, 1};
    }
    return {((lead & 0x07L) << 18) | ((byte(at + 1) & 0x3fL) << 12) |
                ((byte(at + 2) & 0x3fL) << 6) | (byte(at + 3) & 0x3f),
            4};
  }
  return {-1, 1};
}

/// Appends the character that starts at `text[at]` to `out`, or U+FFFD
/// for a byte that is not valid UTF-8; returns the bytes consumed.
template <class String>
std::size_t AppendRuneOrReplacement(String& out, std::string_view text,
                                    std::size_t at) {
  const DecodedRune rune = DecodeRune(text, at);
  if (rune.code_point < 0) {
    out += "\xef\xbf\xbd";
  } else {
    out.append(text.substr(at, rune.width));
  }
  return rune.width;
}

}  // namespace ossimar
