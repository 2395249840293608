#include "support/hostile_text.h"

#include <cstdio>

#include "util/utf8.h"

namespace ossimar::testing {

const std::vector<HostileText>& HostileTexts() {
  static const std::vector<HostileText> texts = {
      {"a window title, a bell and a colour",
       "x\x1b]2;pwned\a\x1b[1;31m.example",
       R"("x\x1b]2;pwned\a\x1b[1;31m.example")"},
      {"a line end that forges the next line",
       "a.example\r\nb.example: unchanged",
       R"("a.example\r\nb.example: unchanged")"},
      {"a C1 control sequence introducer",
       "c\xc2\x9b"
       "31m.example",
       R"("c\u009b31m.example")"},
      {"bytes that are not UTF-8",
       "d\x9b"
       "31m\xff.example",
       R"("d\x9b31m\xff.example")",
       "\"d\xef\xbf\xbd"
       "31m\xef\xbf\xbd.example\""},
      {"a right-to-left override",
       "\xe2\x80\xae"
       "elpmaxe.lapyap",
       R"("\u202eelpmaxe.lapyap")"},
      {"a quote and a backslash",
       "q\"\\.example",
       R"("q\"\\.example")",
       {},
       "q\"\\.example"},
      {"an ordinary name", "portal.example", "portal.example"},
  };
  return texts;
}

std::string RawControl(std::string_view output) {
  for (std::size_t at = 0; at < output.size();) {
    const DecodedRune rune = DecodeRune(output, at);
    const long c = rune.code_point;
    const bool raw = c < 0 || (c < 0x20 && c != '\n') ||
                     (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) ||
                     (c >= 0x202a && c <= 0x202e) ||
                     (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
    if (raw) {
      char described[64];
      std::snprintf(described, sizeof described, "%s 0x%lx at byte %zu",
                    c < 0 ? "byte" : "code point",
                    c < 0 ? static_cast<unsigned long>(
                                static_cast<unsigned char>(output[at]))
                          : static_cast<unsigned long>(c),
                    at);
      return described;
    }
    at += rune.width;
  }
  return "";
}

}  // namespace ossimar::testing
