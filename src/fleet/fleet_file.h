#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expiry/expiry.h"
#include "util/error.h"
#include "util/file_system.h"

namespace ossimar {

/// One tenant of a fleet file.
struct FleetTenant {
  /// The tenant ID as written (one of the forms `set` accepts).
  std::string id;
  /// The branded domain as DNS holds it (DomainNameAsASCII): A-labels for
  /// a name written beyond ASCII, no final dot.
  std::string cname;
  /// The certificate and key files, made relative to the fleet file's
  /// folder (absolute names stay as they are); empty for letsencrypt.
  std::string cert;
  std::string key;
  bool letsencrypt = false;
  /// Where the tenant's table starts in the file (1-based), for messages.
  int line = 0;
};

/// The tenants of a partner, and whose login discovers their data centre.
struct Fleet {
  std::string user;
  /// The entry URL: the file's hostURL, or the default of the other
  /// sub-commands; one trailing "/" removed as the handlers do.
  std::string host_url;
  std::vector<FleetTenant> tenants;
  /// When `status` reports a served certificate's coming expiry (keys
  /// warn_before and error_before); unset for the default.
  std::optional<ExpiryThreshold> warn_before{};
  std::optional<ExpiryThreshold> error_before{};
  /// Where sync appends its audit records (key audit_log, relative to the
  /// file's folder); empty for none.
  std::string audit_log{};
};

/// Reads the fleet file `path`. A message names the file, the line and
/// the column: "FILE:LINE:COLUMN: what is wrong".
Result<Fleet> ReadFleetFile(const std::string& path);
/// The same, reading through `file_system`.
Result<Fleet> ReadFleetFile(FileSystem& file_system, const std::string& path);

/// Parses the text of a fleet file; `path` names it in messages and its
/// folder is the base of relative file names.
Result<Fleet> ParseFleet(std::string_view text, const std::string& path);

/// The same, parsing the text as one document: what ParseFleet does a
/// tenant at a time must give the same answer.
Result<Fleet> ParseFleetAsOneDocument(std::string_view text,
                                      const std::string& path);

}  // namespace ossimar
