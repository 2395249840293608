#include "util/secret.h"

#include <cstring>

namespace ossimar {

void SecureZero(void* data, std::size_t size) {
  if (size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  std::memset(data, 0, size);
  // Tells the compiler the zeros are read, so the memset stays.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile unsigned char* bytes = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

SecretString::~SecretString() {
  // Short texts live inside the object, where no allocator sees them.
  // Growing to the full capacity stays in the same buffer and makes every
  // byte of it part of the text, so all of it can be zeroed.
  resize(capacity());
  SecureZero(data(), size());
}

SecretString AdoptSecret(std::string& source) {
  SecretString secret(source.data(), source.size());
  source.resize(source.capacity());
  SecureZero(source.data(), source.size());
  source.clear();
  return secret;
}

}  // namespace ossimar
