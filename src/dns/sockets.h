#pragma once

#include <ares.h>

#include <vector>

namespace ossimar {

/// A socket of the resolver and what it waits for.
struct WaitedSocket {
  ares_socket_t socket = ARES_SOCKET_BAD;
  bool want_read = false;
  bool want_write = false;
  /// Set by WaitForSockets.
  bool readable = false;
  bool writable = false;
};

/// Makes the system's sockets usable for c-ares (WinSock on Windows);
/// false when they cannot be. Pair each successful call with StopSockets.
bool StartSockets();
void StopSockets();

/// Waits until one of `sockets` is ready or `timeout_ms` have passed, and
/// marks the ready ones. An interrupted wait returns early with none marked.
void WaitForSockets(std::vector<WaitedSocket>& sockets, int timeout_ms);

}  // namespace ossimar
