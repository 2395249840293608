#include <poll.h>

#include "dns/sockets.h"

namespace ossimar {

bool StartSockets() { return true; }
void StopSockets() {}

// poll, not select: descriptors above FD_SETSIZE are fine.
void WaitForSockets(std::vector<WaitedSocket>& sockets, int timeout_ms) {
  std::vector<pollfd> polled;
  polled.reserve(sockets.size());
  for (const WaitedSocket& s : sockets) {
    short events = 0;
    if (s.want_read) events |= POLLIN;
    if (s.want_write) events |= POLLOUT;
    polled.push_back(pollfd{s.socket, events, 0});
  }
  if (poll(polled.data(), polled.size(), timeout_ms) <= 0) return;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // An error or hang-up is read, so that c-ares sees it.
    const short got = polled[i].revents;
    sockets[i].readable = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = (got & POLLOUT) != 0;
  }
}

}  // namespace ossimar
