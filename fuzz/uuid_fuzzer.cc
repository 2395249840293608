// Compares IsValidUUID with a reading of the four forms as shapes: each
// byte is classed as a hexadecimal digit, a hyphen or anything else, and
// the classes are matched against the form's template.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "names/uuid.h"

namespace ossimar::fuzz {
namespace {

constexpr std::string_view kHyphenated = "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh";

char ClassOf(char c) {
  if (std::string_view("0123456789abcdefABCDEF").find(c) !=
      std::string_view::npos) {
    return 'h';
  }
  return c == '-' ? '-' : '?';
}

bool Reference(std::string_view text) {
  std::string shape;
  for (const char c : text) shape += ClassOf(c);
  if (shape == kHyphenated) return true;
  if (shape == std::string(32, 'h')) return true;
  // One byte of any kind on each side.
  if (shape.size() == kHyphenated.size() + 2 &&
      shape.substr(1, kHyphenated.size()) == kHyphenated) {
    return true;
  }
  // "urn:uuid:" in any letter case, then the hyphenated form.
  if (shape.size() == kHyphenated.size() + 9 &&
      shape.substr(9) == kHyphenated) {
    std::string prefix(text.substr(0, 9));
    for (char& c : prefix) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return prefix == "urn:uuid:";
  }
  return false;
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = ossimar::IsValidUUID(input);
  FUZZ_CHECK(valid == ossimar::fuzz::Reference(input), input,
             valid ? "accepted" : "rejected");
  return 0;
}
