#include "util/text.h"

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

std::string LowerASCII(std::string text) {
  for (char& c : text) c = LowerASCII(c);
  return text;
}

bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string Joined(const std::vector<std::string>& parts,
                   std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

}  // namespace ossimar
