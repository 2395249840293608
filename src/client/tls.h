#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "util/error.h"
#include "util/file_system.h"

namespace ossimar {

/// What the transfers of one transport trust, in the form the platform's
/// TLS library takes it.
struct Trust {
  /// A PEM bundle that replaces the default trust store.
  std::string ca_file;
  /// A directory of hashed certificates (OpenSSL only).
  std::string ca_dir;
  /// PEM text used instead of ca_file when not empty.
  std::string ca_bundle;
  /// CURLOPT_SSL_OPTIONS bits.
  long ssl_options = 0;
  /// Why the trust settings cannot be used; every request fails with it.
  std::optional<Error> error;
};

/// The platform's trust settings: its own conventions for naming a trust
/// store, read from the environment, plus `extra_ca_file` when not empty.
Trust LoadTrust(const std::string& extra_ca_file);

/// Sets the TLS options of one transfer: TLS 1.2 at least with no maximum,
/// certificate and host name checks unless `insecure`, no resumed TLS
/// sessions, and `trust`.
CURLcode SetTLSOptions(CURL* easy, const Trust& trust, bool insecure);

/// Makes `trust.ca_bundle` the certificates of `base_file` (when it names a
/// readable file) followed by those of `extra_ca_file`, both read from
/// `file_system`; an unreadable extra file becomes `trust.error`.
void JoinCABundle(Trust& trust, const std::string& base_file,
                  const std::string& extra_ca_file, FileSystem& file_system);

}  // namespace ossimar
