#include "util/file_system.h"

namespace ossimar {

const std::string& SystemReason(const Error& error) {
  const Error* innermost = &error;
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  return innermost->message();
}

}  // namespace ossimar
