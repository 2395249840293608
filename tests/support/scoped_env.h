#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace ossimar::testing {

/// Sets (or, given nothing, unsets) an environment variable for one scope,
/// and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

/// Makes the certificates in the PEM file `ca_file` the only ones this
/// machine trusts (LoadTrustedRoots), for one scope.
class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& ca_file)
      : file_("SSL_CERT_FILE", ca_file), dir_("SSL_CERT_DIR", std::nullopt) {}

 private:
  ScopedEnv file_;
  ScopedEnv dir_;
};

}  // namespace ossimar::testing
