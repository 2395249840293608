#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/temp_dir.h"

namespace ossimar::testing {

/// The local emulation of the service (tools/local-service), run as a child
/// process on a free loopback port for the life of the object.
class LocalService {
 public:
  /// Starts the service with `extra_args` added to its command line and
  /// waits until it listens. Throws when it does not come up.
  LocalService(const std::string& python, const std::string& source_dir,
               const std::vector<std::string>& extra_args = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int port() const { return port_; }
  /// "https://localhost:PORT"
  std::string entry_url() const;
  /// The CA that signs the service's certificates.
  std::string ca_file() const;
  /// Issues a certificate and key for `name`, signed by the service's CA;
  /// returns the paths {certificate, key}.
  std::pair<std::string, std::string> Issue(const std::string& name) const;

  /// A control request (path under /_control/); returns the JSON answer,
  /// or null for an empty one. Throws on failure.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

 private:
  std::string python_;
  std::string script_;
  TempDir state_;
  int pid_ = -1;
  int port_ = 0;
  std::unique_ptr<Client> control_client_;
};

}  // namespace ossimar::testing
