#pragma once

#include <string>

namespace ossimar {

/// Overwrites the bytes of `text` with zeros before clearing it, so that a
/// password or token does not linger in memory the program owns.
void Wipe(std::string& text);

/// Holds a secret text and wipes it when it goes out of scope. It is
/// neither copied nor moved, so no stray copy of the bytes is left behind.
class Secret {
 public:
  /// Takes a copy of `source` and wipes `source`.
  explicit Secret(std::string& source) : value_(source) { Wipe(source); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(value_); }

  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

}  // namespace ossimar
