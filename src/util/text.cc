#include "util/text.h"

namespace ossimar {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  const auto kept = [](unsigned char c) {
    return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
           c == ' ';
  };
  // Sized up front: the text may be a password, and a growing buffer
  // would leave copies of it behind in freed memory.
  std::size_t size = 0;
  for (const char ch : text)
    size += kept(static_cast<unsigned char>(ch)) ? 1 : 3;
  std::string escaped;
  escaped.reserve(size);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      escaped += '+';
    } else if (kept(c)) {
      escaped += ch;
    } else {
      escaped += '%';
      escaped += kUpperHex[c >> 4];
      escaped += kUpperHex[c & 0x0f];
    }
  }
  return escaped;
}

}  // namespace ossimar
