// Quotes the input and reads the result back with a small unquoter. The
// quoted text must be valid UTF-8 between two double quotes, with no other
// unescaped double quote; a character is written as it is exactly when it
// is printable (letters, marks, numbers, punctuation, symbols and the
// ASCII space, as read here from the Unicode character database) and is
// neither a quote nor a backslash; escapes are the short ones for
// \a \b \f \n \r \t \v \\ \", \x for other ASCII controls and for bytes
// that are not UTF-8, \u below U+10000 and \U above; and unquoting gives
// back the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference_utf8.h"
#include "util/text.h"

#ifndef OSSIMAR_UNICODE_DATA
#define OSSIMAR_UNICODE_DATA "/usr/share/unicode/UnicodeData.txt"
#endif

namespace ossimar::fuzz {
namespace {

constexpr char32_t kCodePoints = 0x110000;

// Printable code points by the general categories in UnicodeData.txt,
// where a range is given as a "<..., First>" and a "<..., Last>" line.
std::vector<bool> LoadPrintable() {
  std::vector<bool> printable(kCodePoints, false);
  std::ifstream file(OSSIMAR_UNICODE_DATA);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", OSSIMAR_UNICODE_DATA);
    std::abort();
  }
  std::string line;
  std::optional<char32_t> range_start;
  while (std::getline(file, line)) {
    const std::size_t name_at = line.find(';') + 1;
    const std::size_t category_at = line.find(';', name_at) + 1;
    const auto code = static_cast<char32_t>(
        std::stoul(line.substr(0, name_at - 1), nullptr, 16));
    const std::string_view name =
        std::string_view(line).substr(name_at, category_at - 1 - name_at);
    const char category = line[category_at];
    const bool is_printable = category == 'L' || category == 'M' ||
                              category == 'N' || category == 'P' ||
                              category == 'S' || code == 0x20;
    if (name.ends_with(", First>")) {
      range_start = code;
      continue;
    }
    const char32_t first = range_start.value_or(code);
    range_start.reset();
    for (char32_t c = first; c <= code; ++c) printable[c] = is_printable;
  }
  return printable;
}

const std::vector<bool>& Printable() {
  static const std::vector<bool> table = LoadPrintable();
  return table;
}

std::optional<unsigned long> LowerHex(std::string_view digits) {
  unsigned long value = 0;
  for (const char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return value;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void Check(std::string_view input) {
  const std::string quoted = Quote(input);
  const std::vector<bool>& printable = Printable();
  FUZZ_CHECK(
      quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
      input, quoted);
  FUZZ_CHECK(IsUtf8(quoted), input, quoted);

  const std::string_view inner =
      std::string_view(quoted).substr(1, quoted.size() - 2);
  std::string unquoted;
  // Whether the character escaped as `c` had to be escaped: it is not
  // printable, or it is a quote or backslash.
  const auto must_escape = [&](char32_t c) {
    return !printable[c] || c == '"' || c == '\\';
  };
  for (std::size_t at = 0; at < inner.size();) {
    if (inner[at] != '\\') {
      const Utf8Char c = ReadUtf8(inner, at);
      FUZZ_CHECK(c.code_point != '"', input, quoted);
      FUZZ_CHECK(!must_escape(c.code_point), input, quoted);
      unquoted.append(inner.substr(at, c.length));
      at += c.length;
      continue;
    }
    FUZZ_CHECK(at + 1 < inner.size(), input, quoted);
    const char kind = inner[at + 1];
    at += 2;
    const std::string_view kShort = "abfnrtv\\\"";
    const std::string_view kShortValues = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t i = kShort.find(kind); i != kShort.npos) {
      unquoted += kShortValues[i];
      continue;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    FUZZ_CHECK(kind == 'x' || kind == 'u' || kind == 'U', input, quoted);
    FUZZ_CHECK(at + digits <= inner.size(), input, quoted);
    const std::optional<unsigned long> value =
        LowerHex(inner.substr(at, digits));
    FUZZ_CHECK(value.has_value(), input, quoted);
    at += digits;
    if (kind == 'x' && *value >= 0x80) {
      // A byte that does not start a well-formed sequence in the input.
      const std::size_t position = unquoted.size();
      FUZZ_CHECK(position < input.size() &&
                     static_cast<unsigned char>(input[position]) == *value &&
                     ReadUtf8(input, position).length == 0,
                 input, quoted);
      unquoted += static_cast<char>(*value);
      continue;
    }
    const auto c = static_cast<char32_t>(*value);
    FUZZ_CHECK(c < kCodePoints && !(c >= 0xD800 && c <= 0xDFFF), input, quoted);
    // A printable character is written as it is, and the characters with
    // a short escape use it.
    FUZZ_CHECK(must_escape(c), input, quoted);
    FUZZ_CHECK(c >= 0x80 ||
                   kShortValues.find(static_cast<char>(c)) == kShortValues.npos,
               input, quoted);
    FUZZ_CHECK(kind == 'x'   ? c < 0x80
               : kind == 'u' ? c >= 0x80 && c < 0x10000
                             : c >= 0x10000,
               input, quoted);
    AppendUtf8(unquoted, c);
  }
  FUZZ_CHECK(unquoted == input, input, quoted);
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ossimar::fuzz::Printable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  ossimar::fuzz::Check(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
