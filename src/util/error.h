#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

/// An error on its way into a Result of any type: what Fail and Wrap
/// return, so that `return Fail(...)` works whatever the function yields.
struct Failure {
  Error error;
};

/// A value of type T, or the Error that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
    requires std::constructible_from<T, U&&> &&
             (!std::same_as<std::remove_cvref_t<U>, Result>) &&
             (!std::same_as<std::remove_cvref_t<U>, Failure>)
  Result(U&& value)  // NOLINT: implicit, as a returned value reads best
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure)  // NOLINT
      : state_(std::in_place_index<1>, std::move(failure.error)) {}
  /// Makes the value in place from `args`.
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// The failure; only valid when there is no value.
  Error& error() & { return std::get<1>(state_); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

/// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure)  // NOLINT
      : error_(std::make_unique<Error>(std::move(failure.error))) {}
  Result(const Result& other)
      : error_(other.error_ ? std::make_unique<Error>(*other.error_)
                            : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(Result other) noexcept {
    error_ = std::move(other.error_);
    return *this;
  }

  bool has_value() const { return error_ == nullptr; }
  explicit operator bool() const { return has_value(); }

  /// The failure; only valid when there is one.
  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Result<void>;

inline Failure Fail(std::string message) {
  return Failure{Error(std::move(message))};
}

inline Failure Fail(Error error) { return Failure{std::move(error)}; }

inline Failure Wrap(std::string_view prefix, Error cause) {
  return Failure{Error::Wrap(prefix, std::move(cause))};
}

}  // namespace ossimar
