#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ossimar::testing {

/// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::string cert_file;
  std::string key_file;
};

/// A certificate authority made at run time. Its files live in a temporary
/// directory that is removed with the object, so keep it alive as long as
/// a server or client uses them.
///
///   TestPki pki;
///   CertificateFiles leaf = pki.Issue({"127.0.0.1", "localhost"});
///   ClientOptions options{.extra_ca_file = pki.ca_file()};
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  /// The CA certificate: what a client trusts.
  const std::string& ca_file() const;

  /// Issues a server certificate for `names`: DNS names, and IPv4 or IPv6
  /// addresses in text form. It is valid from an hour ago for a day, or,
  /// when `expired`, it ended a day ago. Throws on failure.
  CertificateFiles Issue(const std::vector<std::string>& names,
                         bool expired = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ossimar::testing
