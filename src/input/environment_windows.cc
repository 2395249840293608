#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

#include <map>

#include "input/environment.h"
#include "util/secret.h"
#include "util/win32.h"

namespace ossimar {
namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string_view> Get(const std::string& name) const override {
    auto found = values_.find(name);
    if (found != values_.end()) return std::string_view(found->second);
    // The variables are UTF-16; the program's texts are UTF-8.
    const wchar_t* value = _wgetenv(WideFromUTF8(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string converted = UTF8FromWide(value);
    SecretString& text = values_[name];
    text = AdoptSecret(converted);
    return std::string_view(text);
  }

  void Erase(const std::string& name) override {
    const std::wstring wide_name = WideFromUTF8(name);
    // The C runtime keeps a wide and a narrow copy of the environment;
    // both are overwritten where they lie before the variable goes.
    if (wchar_t* wide = _wgetenv(wide_name.c_str()); wide != nullptr) {
      volatile wchar_t* value = wide;
      for (std::size_t i = 0; value[i] != L'\0'; ++i) value[i] = L'\0';
    }
    if (char* narrow = getenv(name.c_str()); narrow != nullptr) {
      volatile char* value = narrow;
      for (std::size_t i = 0; value[i] != '\0'; ++i) value[i] = '\0';
    }
    // "NAME=" removes the variable from the runtime's copies; the system's
    // own block is told separately.
    _wputenv((wide_name + L"=").c_str());
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    values_.erase(name);
  }

 private:
  // UTF-8 copies of the values read, so that a view of them can be handed
  // out; wiped when released.
  mutable std::map<std::string, SecretString> values_;
};

}  // namespace

std::unique_ptr<Environment> MakeProcessEnvironment() {
  return std::make_unique<ProcessEnvironment>();
}

}  // namespace ossimar
