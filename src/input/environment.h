#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ossimar {

/// The variables of the process environment, as far as the program reads
/// them: the real environment, or a fake in tests.
class Environment {
 public:
  virtual ~Environment() = default;

  /// The value of `name`, or std::nullopt when it is not set. The view is
  /// valid until the variable is erased.
  virtual std::optional<std::string_view> Get(const std::string& name) const = 0;
  /// Overwrites the bytes of the value of `name` where the environment
  /// keeps them, then removes the variable. Nothing happens when it is not
  /// set.
  virtual void Erase(const std::string& name) = 0;
};

/// The environment of this process.
std::unique_ptr<Environment> MakeProcessEnvironment();

}  // namespace ossimar
