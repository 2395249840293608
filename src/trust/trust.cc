#include "trust/trust.h"

#include <utility>

namespace ossimar {

void JoinCABundle(Trust& trust, const std::string& base_file,
                  const std::string& extra_ca_file, FileSystem& file_system) {
  if (!base_file.empty()) {
    if (Result<std::string> base = file_system.ReadFile(base_file); base) {
      trust.ca_bundle = std::move(*base);
      trust.ca_bundle += '\n';
    }
  }
  Result<std::string> extra = file_system.ReadFile(extra_ca_file);
  if (extra) {
    trust.ca_bundle += *extra;
  } else {
    trust.error =
        Error::Wrap("failed to load CA file", std::move(extra.error()));
  }
}

}  // namespace ossimar
