#include "util/text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace ossimar {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The 36-byte form: hex digits with hyphens at offsets 8, 13, 18 and 23.
bool IsHyphenatedUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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

bool IsValidUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return IsHyphenatedUUID(text);
    case 38:
      // Braces in practice; the outer two bytes are not examined.
      return IsHyphenatedUUID(text.substr(1, 36));
    case 45:
      return EqualsIgnoringAsciiCase(text.substr(0, 9), "urn:uuid:") &&
             IsHyphenatedUUID(text.substr(9));
    case 32:
      for (const char c : text) {
        if (!IsHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written through a pointer into a buffer of the final size: icons can
  // be tens of megabytes.
  std::string encoded((bytes.size() + 2) / 3 * 4, '=');
  char* out = encoded.data();
  const auto at = [&](std::size_t n) {
    return static_cast<unsigned long>(static_cast<unsigned char>(bytes[n]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned long group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *out++ = kAlphabet[(group >> 18) & 0x3f];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    *out++ = kAlphabet[(group >> 6) & 0x3f];
    *out++ = kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned long group =
        (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0UL);
    *out++ = kAlphabet[(group >> 18) & 0x3f];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    if (rest == 2) *out = kAlphabet[(group >> 6) & 0x3f];
  }
  return encoded;
}

std::string LogTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace ossimar
