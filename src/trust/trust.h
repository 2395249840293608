#pragma once

#include <optional>
#include <string>

#include "util/error.h"
#include "util/file_system.h"

namespace ossimar {

/// Which certificates this machine trusts, by the platform's conventions:
/// what the transport, `check` and `status` all go by.
struct Trust {
  /// A PEM bundle that replaces the system's trust store.
  std::string ca_file;
  /// A directory of hashed certificates that replaces the system's trust
  /// store (POSIX only).
  std::string ca_dir;
  /// PEM text used instead of ca_file when not empty.
  std::string ca_bundle;
  /// Why the trust settings cannot be used; whatever relies on them fails
  /// with it.
  std::optional<Error> error;

  /// Whether the system's own trust store is used: no bundle and no
  /// directory replaces it.
  bool UsesSystemStore() const { return ca_file.empty() && ca_dir.empty(); }
};

/// The platform's trust settings: its own conventions for naming a trust
/// store, read from the environment, plus `extra_ca_file` when not empty.
Trust LoadTrust(const std::string& extra_ca_file);

/// Makes `trust.ca_bundle` the certificates of `base_file` (when it names a
/// readable file) followed by those of `extra_ca_file`, both read from
/// `file_system`; an unreadable extra file becomes `trust.error`.
void JoinCABundle(Trust& trust, const std::string& base_file,
                  const std::string& extra_ca_file, FileSystem& file_system);

}  // namespace ossimar
