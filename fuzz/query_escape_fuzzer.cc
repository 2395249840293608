// Escapes the input as a query component and checks the result: only
// letters, digits, "-_.~", "+" and "%XX" with upper-case hexadecimal
// digits; "%XX" only for bytes that may not stand as they are; and
// unescaping gives back the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "util/text.h"

namespace ossimar::fuzz {
namespace {

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Check(std::string_view input) {
  const std::string escaped = QueryEscape(input);
  std::string unescaped;
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    const char c = escaped[at];
    if (c == '+') {
      unescaped += ' ';
    } else if (c == '%') {
      FUZZ_CHECK(at + 2 < escaped.size(), input, escaped);
      const int high = UpperHexValue(escaped[at + 1]);
      const int low = UpperHexValue(escaped[at + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0, input, escaped);
      const char byte = static_cast<char>(high * 16 + low);
      FUZZ_CHECK(!IsUnreserved(byte) && byte != ' ', input, escaped);
      unescaped += byte;
      at += 2;
    } else {
      FUZZ_CHECK(IsUnreserved(c), input, escaped);
      unescaped += c;
    }
  }
  FUZZ_CHECK(unescaped == input, input, escaped);
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  ossimar::fuzz::Check(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
