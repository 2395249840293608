#include "support/stalling_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ossimar::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection, held until `until`.
struct Held {
  int fd = -1;
  SSL* ssl = nullptr;
  Clock::time_point until;
};

void Drop(Held& held) {
  SSL_free(held.ssl);
  close(held.fd);
}

}  // namespace

struct StallingServer::Impl {
  ~Impl() {
    SSL_CTX_free(context);
    if (listener >= 0) close(listener);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  void Serve();
  void Accept(std::vector<Held>& held);

  Stall stall = Stall::kHandshake;
  std::chrono::seconds hold{30};
  SSL_CTX* context = nullptr;
  int listener = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::atomic<int> handshakes{0};
  std::thread thread;
};

void StallingServer::Impl::Accept(std::vector<Held>& held) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  Held connection{fd, nullptr, Clock::now() + hold};
  if (stall == Stall::kAfterHandshake) {
    // A client sends its ClientHello at once; a bound keeps a silent one
    // from holding up the others.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connection.ssl = SSL_new(context);
    if (connection.ssl != nullptr && SSL_set_fd(connection.ssl, fd) == 1 &&
        SSL_accept(connection.ssl) == 1) {
      ++handshakes;
    }
  }
  held.push_back(connection);
}

void StallingServer::Impl::Serve() {
  std::vector<Held> held;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    poll(fds, 2, 100);
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) Accept(held);
    const Clock::time_point now = Clock::now();
    std::erase_if(held, [now](Held& connection) {
      if (connection.until > now) return false;
      Drop(connection);
      return true;
    });
  }
  for (Held& connection : held) Drop(connection);
}

StallingServer::StallingServer(Stall stall, const CertificateFiles& certificate,
                               int hold_seconds)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.stall = stall;
  impl.hold = std::chrono::seconds(hold_seconds);
  impl.context = SSL_CTX_new(TLS_server_method());
  if (impl.context == nullptr ||
      SSL_CTX_use_certificate_chain_file(impl.context,
                                         certificate.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl.context, certificate.key_file.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("stalling server: cannot load " +
                             certificate.cert_file);
  }
  impl.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl.listener < 0 ||
      bind(impl.listener, reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(impl.listener, 64) != 0 ||
      getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address),
                  &length) != 0 ||
      pipe(impl.wake) != 0) {
    throw std::runtime_error("stalling server: no free port");
  }
  impl.port = ntohs(address.sin_port);
  impl.thread = std::thread([&impl] { impl.Serve(); });
}

StallingServer::~StallingServer() {
  const char stop = 1;
  [[maybe_unused]] const ssize_t written = write(impl_->wake[1], &stop, 1);
  impl_->thread.join();
}

int StallingServer::port() const { return impl_->port; }

std::string StallingServer::Url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(impl_->port);
}

int StallingServer::handshakes() const { return impl_->handshakes.load(); }

}  // namespace ossimar::testing
