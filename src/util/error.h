#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ossimar {

/// A failure: a message for the user and, when the failure wraps another
/// one, that cause, kept reachable.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// Builds "prefix: " + cause.message() and keeps `cause` reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  /// The wrapped failure, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

/// Success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace ossimar
