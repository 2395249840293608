#include "branding/base64.h"

namespace ossimar {

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written through a pointer into a buffer of the final size: icons can
  // be tens of megabytes.
  std::string encoded((bytes.size() + 2) / 3 * 4, '=');
  char* out = encoded.data();
  const auto at = [&](std::size_t n) {
    return static_cast<unsigned long>(static_cast<unsigned char>(bytes[n]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned long group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *out++ = kAlphabet[(group >> 18) & 0x3f];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    *out++ = kAlphabet[(group >> 6) & 0x3f];
    *out++ = kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned long group =
        (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0UL);
    *out++ = kAlphabet[(group >> 18) & 0x3f];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    if (rest == 2) *out = kAlphabet[(group >> 6) & 0x3f];
  }
  return encoded;
}

}  // namespace ossimar
