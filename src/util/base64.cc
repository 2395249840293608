#include "util/base64.h"

namespace ossimar {

void Base64EncodeTo(std::string_view bytes, char* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    *out = '=';
  }
}

void Base64EncodeFromTail(char* out, std::size_t size) {
  Base64EncodeTo(std::string_view(out + Base64Size(size) - size, size), out);
}

std::string Base64Encode(std::string_view bytes) {
  std::string encoded(Base64Size(bytes.size()), '\0');
  Base64EncodeTo(bytes, encoded.data());
  return encoded;
}

}  // namespace ossimar
