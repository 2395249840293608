// Compares the host name check with a direct reading of the rule: labels
// of ASCII letters, digits and hyphens, neither starting nor ending with a
// hyphen, separated by single dots, no trailing dot, no length limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "names/hostname.h"

namespace ossimar::fuzz {
namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-';
}

bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (const char c : label) {
    if (!IsLabelChar(c)) return false;
  }
  return true;
}

bool Reference(std::string_view name) {
  for (;;) {
    const std::size_t dot = name.find('.');
    if (!IsValidLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = ossimar::IsValidHostname(input);
  FUZZ_CHECK(valid == ossimar::fuzz::Reference(input), input,
             valid ? "accepted" : "rejected");
  return 0;
}
