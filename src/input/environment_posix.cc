#include <stdlib.h>
#include <string.h>

#include "input/environment.h"

extern char** environ;

namespace ossimar {
namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string_view> Get(const std::string& name) const override {
    const char* value = getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  }

  void Erase(const std::string& name) override {
    // The strings that the process started with lie in the memory that
    // /proc/<pid>/environ shows; unsetenv only drops the pointers to them.
    // A name may appear more than once.
    for (char** entry = environ; entry != nullptr && *entry != nullptr;
         ++entry) {
      char* text = *entry;
      if (strncmp(text, name.c_str(), name.size()) != 0 ||
          text[name.size()] != '=') {
        continue;
      }
      // Writes through a volatile pointer are not removed as dead stores.
      volatile char* value = text + name.size() + 1;
      for (std::size_t i = 0; value[i] != '\0'; ++i) value[i] = '\0';
    }
    unsetenv(name.c_str());
  }
};

}  // namespace

std::unique_ptr<Environment> MakeProcessEnvironment() {
  return std::make_unique<ProcessEnvironment>();
}

}  // namespace ossimar
