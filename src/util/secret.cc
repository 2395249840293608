#include "util/secret.h"

namespace ossimar {

void Wipe(std::string& text) {
  // Writes through a volatile pointer are not removed as dead stores.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace ossimar
