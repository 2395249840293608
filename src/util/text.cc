#include "util/text.h"

#include <cstdio>
#include <ctime>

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
