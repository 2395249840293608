#pragma once

#include <string>

namespace ossimar {

/// Overwrites the bytes of `text` with zeros before clearing it, so that a
/// password or token does not linger in memory the program owns.
void Wipe(std::string& text);

/// Holds a secret text and wipes it when it goes out of scope.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) {
    Wipe(other.value_);
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Wipe(value_);
      value_ = std::move(other.value_);
      Wipe(other.value_);
    }
    return *this;
  }
  ~Secret() { Wipe(value_); }

  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

}  // namespace ossimar
