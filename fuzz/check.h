#pragma once

// Failing a fuzzer's check: print what differed and abort, which libFuzzer
// reports as a crash and saves the input for.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ossimar::fuzz {

/// Printable ASCII as it is, every other byte as \xHH.
inline std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += ch;
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0f];
    }
  }
  return shown;
}

[[noreturn]] inline void Failed(const char* check, std::string_view input,
                                std::string_view detail = {}) {
  std::fprintf(stderr, "check failed: %s\n  input: \"%s\"\n", check,
               Shown(input).c_str());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %s\n", Shown(detail).c_str());
  }
  std::abort();
}

}  // namespace ossimar::fuzz

/// Aborts with the check's text, the input and an optional detail.
#define FUZZ_CHECK(condition, input, ...)                                    \
  do {                                                                       \
    if (!(condition)) {                                                      \
      ::ossimar::fuzz::Failed(#condition, input __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                        \
  } while (false)
