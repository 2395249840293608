#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cli/flag_set.h"
#include "client/http_client.h"
#include "dns/resolver.h"
#include "input/console.h"
#include "util/error.h"

namespace ossimar {

// Each handler owns the values its option set fills in. GetFlags binds the
// set to the handler's members, so a handler is neither copied nor moved.

/// The set sub-command: installs a certificate and key, or asks for a
/// Let's Encrypt one.
class cmdSetHandler {
 public:
  cmdSetHandler() = default;
  cmdSetHandler(const cmdSetHandler&) = delete;
  cmdSetHandler& operator=(const cmdSetHandler&) = delete;

  /// The option set "set", bound to this handler.
  FlagSet GetFlags();
  Status Process(HTTPClient& client, int retries, int delay_seconds,
                 const Console& console);

 private:
  std::string u_;
  std::string host_url_;
  std::string cname_;
  std::string tenant_id_;
  std::string cert_;
  std::string key_;
  bool use_letsencrypt_ = false;
  bool insecure_ = false;
  bool verify_success_ = true;
};

/// The delete sub-command: removes a tenant's certificate.
class cmdDeleteHandler {
 public:
  cmdDeleteHandler() = default;
  cmdDeleteHandler(const cmdDeleteHandler&) = delete;
  cmdDeleteHandler& operator=(const cmdDeleteHandler&) = delete;

  /// The option set "delete", bound to this handler.
  FlagSet GetFlags();
  Status Process(HTTPClient& client, const Console& console);

 private:
  std::string tenant_id_;
  std::string u_;
  std::string host_url_;
  bool insecure_ = false;
  bool skip_router_request_ = false;
};

/// The favicon sub-command: uploads an icon for a branded domain.
class cmdFaviconHandler {
 public:
  cmdFaviconHandler() = default;
  cmdFaviconHandler(const cmdFaviconHandler&) = delete;
  cmdFaviconHandler& operator=(const cmdFaviconHandler&) = delete;

  /// The option set "favicon", bound to this handler.
  FlagSet GetFlags();
  Status Process(HTTPClient& client, const Console& console);

 private:
  std::string icon_;
  std::string cname_;
  std::string u_;
  std::string host_url_;
  bool insecure_ = false;
};

/// The check sub-command: checks a certificate file, its chain and its key
/// for a domain on this machine, before anything is sent.
class cmdCheckHandler {
 public:
  cmdCheckHandler() = default;
  cmdCheckHandler(const cmdCheckHandler&) = delete;
  cmdCheckHandler& operator=(const cmdCheckHandler&) = delete;

  /// The option set "check", bound to this handler.
  FlagSet GetFlags();
  /// Judges dates at `now`.
  Status Process(std::chrono::system_clock::time_point now,
                 const Console& console);

 private:
  std::string cname_;
  std::string cert_;
  std::string key_;
  bool json_ = false;
};

/// Makes the resolver that `status` asks: the system's configuration when
/// `server` is empty, else only that server.
using ResolverFactory = std::function<Result<std::unique_ptr<Resolver>>(
    const std::string& server)>;

/// The status sub-command: the health of one branded domain or of a fleet,
/// without signing in.
class cmdStatusHandler {
 public:
  cmdStatusHandler() = default;
  cmdStatusHandler(const cmdStatusHandler&) = delete;
  cmdStatusHandler& operator=(const cmdStatusHandler&) = delete;

  /// The option set "status", bound to this handler.
  FlagSet GetFlags();
  /// Returns the exit status: 0 when every domain is free of errors, else
  /// 1; with -nagios the plugin's 0, 1 or 2. Judges dates at the
  /// console's clock.
  Result<int> Process(HTTPClient& client, const ResolverFactory& resolvers,
                      const Console& console);
  /// Whether -nagios was given: the answer then follows the plugin rules.
  bool nagios() const { return nagios_; }
  /// Whether the output is JSON Lines, which leaves standard output to
  /// them alone.
  bool json() const { return json_; }

 private:
  std::string cname_;
  std::string u_;
  std::string host_url_;
  bool host_url_given_ = false;
  std::string cert_;
  bool use_letsencrypt_ = false;
  bool insecure_ = false;
  std::string dns_server_;
  bool json_ = false;
  std::string fleet_file_;
  std::string only_;
  bool revocation_ = true;
  int parallel_ = 16;
  std::string warn_before_;
  std::string error_before_;
  std::string prometheus_;
  bool nagios_ = false;
  int probe_timeout_ = 30;
};

/// The sync sub-command: brings every tenant of a fleet file to the
/// certificate the file names.
class cmdSyncHandler {
 public:
  cmdSyncHandler() = default;
  cmdSyncHandler(const cmdSyncHandler&) = delete;
  cmdSyncHandler& operator=(const cmdSyncHandler&) = delete;

  /// The option set "sync", bound to this handler.
  FlagSet GetFlags();
  /// Returns the exit status: 0, 1, or 3 for a dry run with changes
  /// pending; a failure of the whole run is an error.
  Result<int> Process(HTTPClient& client, int retries, int delay_seconds,
                      const Console& console);
  /// Whether -json was given: standard output then carries JSON only.
  bool json() const { return json_; }

 private:
  std::string file_;
  std::string host_url_;
  bool host_url_given_ = false;
  std::string only_;
  std::string audit_log_;
  std::string rate_;
  bool plan_ = false;
  bool revocation_ = true;
  bool dry_run_ = false;
  int parallel_ = 16;
  int probe_timeout_ = 30;
  bool insecure_ = false;
  bool verify_success_ = true;
  bool json_ = false;
  std::string prometheus_;
};

}  // namespace ossimar
