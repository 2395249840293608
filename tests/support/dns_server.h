#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ossimar::testing {

struct DnsServerOptions {
  /// Zone name (no final dot) and the text of its zone file; relative
  /// names in it are relative to the zone.
  std::map<std::string, std::string> zones;
  /// Zones configured without a file: the server answers SERVFAIL for
  /// every name in them.
  std::vector<std::string> broken_zones;
  /// Where to listen: a loopback address, and a port (0 for a free one;
  /// 53 needs root).
  std::string address = "127.0.0.1";
  int port = 0;
};

/// A real authoritative DNS server (knotd) serving the zones given, from
/// construction until destruction, on UDP and TCP. It answers only for
/// its zones (REFUSED elsewhere) and follows CNAME records only inside a
/// zone. Construction returns once every zone with a file answers; it
/// throws when knotd cannot start.
class DnsServer {
 public:
  explicit DnsServer(DnsServerOptions options);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  int port() const { return port_; }
  /// "ADDRESS:PORT", as a resolver is given one server.
  std::string Server() const;

 private:
  // Starts knotd at `port`; false when it exits before its zones answer
  // (the port was taken meanwhile).
  bool Start(int port);
  void Stop();

  DnsServerOptions options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ossimar::testing
