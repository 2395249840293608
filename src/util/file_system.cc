#include "util/file_system.h"

#include <cstring>

namespace ossimar {

Result<bool> FileSystem::ReadFileInto(const std::string& name, char* out,
                                      std::size_t size) {
  Result<std::string> data = ReadFile(name);
  if (!data) return Fail(std::move(data.error()));
  if (data->size() != size) return false;
  if (size > 0) std::memcpy(out, data->data(), size);
  return true;
}

const std::string& SystemReason(const Error& error) {
  const Error* innermost = &error;
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  return innermost->message();
}

}  // namespace ossimar
