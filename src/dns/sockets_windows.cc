#include <winsock2.h>

#include "dns/sockets.h"

namespace ossimar {

bool StartSockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void StopSockets() { WSACleanup(); }

// select works on Windows sockets whatever their numbers: an fd_set there
// is a list, not a bit field.
void WaitForSockets(std::vector<WaitedSocket>& sockets, int timeout_ms) {
  fd_set reads;
  fd_set writes;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  for (const WaitedSocket& s : sockets) {
    if (s.want_read) FD_SET(s.socket, &reads);
    if (s.want_write) FD_SET(s.socket, &writes);
  }
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (sockets.empty()) {
    // select without sockets fails at once on Windows.
    Sleep(static_cast<DWORD>(timeout_ms));
    return;
  }
  if (select(0, &reads, &writes, nullptr, &timeout) <= 0) return;
  for (WaitedSocket& s : sockets) {
    s.readable = FD_ISSET(s.socket, &reads) != 0;
    s.writable = FD_ISSET(s.socket, &writes) != 0;
  }
}

}  // namespace ossimar
