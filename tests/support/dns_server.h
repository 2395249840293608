#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <thread>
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
  /// Zones whose names get no answer at all, as when their own servers are
  /// down: a front on the server's port drops the questions about them and
  /// passes the others to knotd, and their answers back. UDP only then (no
  /// TCP, which a resolver uses only for a truncated answer).
  std::vector<std::string> silent_zones;
  /// Where to listen: a loopback address, and a port (0 for a free one;
  /// 53 needs root).
  std::string address = "127.0.0.1";
  int port = 0;
};

/// A real authoritative DNS server (knotd) serving the zones given, from
/// construction until destruction, on UDP and TCP. It answers only for
/// its zones (REFUSED elsewhere) and follows CNAME records only inside a
/// zone. Construction returns once every zone with a file answers; it
/// throws when knotd (or the front of silent zones) cannot start.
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
  // Puts the front of the silent zones before knotd, at `port` (0: a free
  // one); port_ becomes the front's.
  void StartFront(int port);
  void StopFront();
  // Passes questions and answers until StopFront.
  void Front();

  DnsServerOptions options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  // The front's sockets: to the clients, to knotd, and a pipe that wakes it
  // to stop.
  int front_ = -1;
  int upstream_ = -1;
  int wake_[2] = {-1, -1};
  std::thread front_thread_;
};

}  // namespace ossimar::testing
