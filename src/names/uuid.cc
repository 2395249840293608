#include "names/uuid.h"

#include "util/text.h"

namespace ossimar {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The 36-byte form: hex digits with hyphens at offsets 8, 13, 18 and 23.
bool IsHyphenatedUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool IsValidUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return IsHyphenatedUUID(text);
    case 38:
      // Braces in practice; the outer two bytes are not examined.
      return IsHyphenatedUUID(text.substr(1, 36));
    case 45:
      return EqualsIgnoringASCIICase(text.substr(0, 9), "urn:uuid:") &&
             IsHyphenatedUUID(text.substr(9));
    case 32:
      for (const char c : text) {
        if (!IsHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

std::string UUIDValue(std::string_view text) {
  std::string value;
  value.reserve(32);
  // Cut the prefix and the outer bytes of the 38-byte form (which may be
  // anything); hyphens are then all that is not a digit.
  if (text.size() == 45) text.remove_prefix(9);
  if (text.size() == 38) text = text.substr(1, 36);
  for (const char c : text) {
    if (IsHexDigit(c)) {
      value += LowerASCII(c);
    }
  }
  return value;
}

}  // namespace ossimar
