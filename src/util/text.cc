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

std::size_t QueryEscapedSize(std::string_view text) {
  std::size_t size = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
             c == ' ')
                ? 1
                : 3;
  }
  return size;
}

void QueryEscapeInto(char* out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      *out++ = '+';
    } else if (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' ||
               c == '~') {
      *out++ = ch;
    } else {
      *out++ = '%';
      *out++ = kUpperHex[c >> 4];
      *out++ = kUpperHex[c & 0x0f];
    }
  }
}

std::string QueryEscape(std::string_view text) {
  std::string escaped;
  AppendQueryEscaped(escaped, text);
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
