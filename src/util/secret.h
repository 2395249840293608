#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ossimar {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler does
/// not remove as a dead store.
void SecureZero(void* data, std::size_t size);

/// An allocator that zeroes every block before giving it back, so that
/// whatever a container held (also the old buffer left behind when it
/// grows) does not linger in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedString =
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/// Text that may be a secret: the password, the token form, the token, a
/// private key, a request body or header value, an answer. Its storage is
/// zeroed when released: a heap buffer by the allocator (also when the
/// text grows into a larger one), the short-string buffer inside the
/// object by the destructor. A copy into a plain std::string is not
/// wiped; convert explicitly and only for text that is not secret.
class SecretString : public WipedString {
 public:
  using WipedString::WipedString;
  SecretString() = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  /// Takes the result of a concatenation ("Bearer " + token).
  SecretString(WipedString&& text) noexcept  // NOLINT: implicit on purpose
      : WipedString(std::move(text)) {}
  ~SecretString();

  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  using WipedString::operator=;

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return std::string_view(a) == std::string_view(b);
  }
  friend bool operator==(const SecretString& a, std::string_view b) {
    return std::string_view(a) == b;
  }
  friend bool operator==(const SecretString& a, const std::string& b) {
    return std::string_view(a) == std::string_view(b);
  }
  friend bool operator==(const SecretString& a, const char* b) {
    return std::string_view(a) == std::string_view(b);
  }
};

/// Moves `source` into a SecretString and zeroes `source`: for text that
/// arrives as a plain std::string from outside this type's reach.
SecretString AdoptSecret(std::string& source);

}  // namespace ossimar
