#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ossimar {

/// The length of the Base64 text of `size` bytes.
constexpr std::size_t Base64Size(std::size_t size) {
  return (size + 2) / 3 * 4;
}

/// Writes the Base64 of `bytes` at `out`, which has room for
/// Base64Size(bytes.size()) characters.
void Base64EncodeTo(std::string_view bytes, char* out);

/// The same in place: the `size` bytes to encode lie at the end of the
/// Base64Size(size) characters at `out`, which their Base64 replaces.
/// Encoding forwards never overtakes them: each group of three is read
/// before its four characters are written, and those end before the next
/// group begins.
void Base64EncodeFromTail(char* out, std::size_t size);

/// Standard Base64 with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace ossimar
