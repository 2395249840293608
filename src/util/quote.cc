#include <algorithm>
#include <iterator>

#include "util/text.h"
#include "util/utf8.h"

namespace ossimar {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space, made
// at build time from the Unicode character database.
constexpr CodeRange kPrintable[] = {
#include "printable_table.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsPrintable(char32_t code_point) {
  const auto* after =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), code_point,
                       [](char32_t value, const CodeRange& range) {
                         return value < range.first;
                       });
  return after != std::begin(kPrintable) && code_point <= (after - 1)->last;
}

bool PrintableASCII(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7e;
}

void AppendHex(std::string& out, unsigned long value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0x0f];
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (std::size_t at = 0; at < text.size();) {
    const DecodedRune rune = DecodeRune(text, at);
    if (rune.code_point < 0) {
      // A byte that is not part of valid UTF-8 is shown as that byte.
      quoted += "\\x";
      AppendHex(quoted, static_cast<unsigned char>(text[at]), 2);
      at += 1;
      continue;
    }
    const auto code_point = static_cast<char32_t>(rune.code_point);
    if (code_point == '"' || code_point == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(code_point);
    } else if (IsPrintable(code_point)) {
      quoted.append(text.substr(at, rune.width));
    } else {
      switch (code_point) {
        case '\a':
          quoted += "\\a";
          break;
        case '\b':
          quoted += "\\b";
          break;
        case '\f':
          quoted += "\\f";
          break;
        case '\n':
          quoted += "\\n";
          break;
        case '\r':
          quoted += "\\r";
          break;
        case '\t':
          quoted += "\\t";
          break;
        case '\v':
          quoted += "\\v";
          break;
        default:
          if (code_point < ' ' || code_point == 0x7f) {
            quoted += "\\x";
            AppendHex(quoted, code_point, 2);
          } else if (code_point < 0x10000) {
            quoted += "\\u";
            AppendHex(quoted, code_point, 4);
          } else {
            quoted += "\\U";
            AppendHex(quoted, code_point, 8);
          }
      }
    }
    at += rune.width;
  }
  quoted += '"';
  return quoted;
}

std::string PlainOrQuoted(std::string_view text) {
  for (const char c : text) {
    if (!PrintableASCII(c) || c == '"' || c == '\\') return Quote(text);
  }
  return std::string(text);
}

std::string PlainOrQuotedPath(std::string_view path) {
  for (const char c : path) {
    if (!PrintableASCII(c) || c == '"') return Quote(path);
  }
  return std::string(path);
}

std::string PlainOrQuotedNameLine(std::string_view line) {
  for (const char c : line) {
    if (!PrintableASCII(c)) return Quote(line);
  }
  return std::string(line);
}

std::string BodyLine(std::string_view body) {
  if (body.empty()) return "";
  if (body.ends_with('\n')) body.remove_suffix(1);
  // On a line of its own, quotes and backslashes forge nothing: a JSON
  // refusal reads as the service sent it.
  return PlainOrQuotedNameLine(body) + '\n';
}

}  // namespace ossimar
