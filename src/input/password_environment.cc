#include "input/password_environment.h"

#include <optional>
#include <string_view>

#include "util/secret.h"

namespace ossimar {
namespace {

std::string_view WithoutOneLineEnd(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  return text;
}

Result<PasswordText> ReadPasswordFile(const std::string& name,
                                      FileSystem& file_system) {
  Result<std::string> content = file_system.ReadFile(name);
  if (!content) {
    // Only the system's reason: the variable may hold a password put there
    // by mistake, and the message must not show it.
    return Wrap(std::string("cannot read the password file named by ") +
                    kPasswordFileVariable,
                Error(SystemReason(content.error())));
  }
  const std::string_view password = WithoutOneLineEnd(*content);
  Result<PasswordText> result(std::in_place, password.data(), password.size());
  SecureZero(content->data(), content->size());
  return result;
}

Result<PasswordText> TakePassword(
    const std::optional<std::string_view>& value,
    const std::optional<std::string_view>& file, FileSystem& file_system) {
  if (value && file) {
    return Fail(std::string("both ") + kPasswordVariable + " and " +
                kPasswordFileVariable + " are set: set only one");
  }
  if (value) {
    if (value->empty()) {
      return Fail(std::string("empty password in ") + kPasswordVariable);
    }
    return Result<PasswordText>(std::in_place, value->data(), value->size());
  }
  if (!file) return Fail("no password in the environment");
  return ReadPasswordFile(std::string(*file), file_system);
}

}  // namespace

bool HasPasswordInEnvironment(const Environment& environment) {
  return environment.Get(kPasswordVariable).has_value() ||
         environment.Get(kPasswordFileVariable).has_value();
}

Result<PasswordText> passwordFromEnvironment(Environment& environment,
                                             FileSystem& file_system) {
  Result<PasswordText> password =
      TakePassword(environment.Get(kPasswordVariable),
                   environment.Get(kPasswordFileVariable), file_system);
  environment.Erase(kPasswordVariable);
  environment.Erase(kPasswordFileVariable);
  return password;
}

}  // namespace ossimar
