#include "support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ossimar::testing {

namespace {

constexpr char kKnotd[] = "/usr/sbin/knotd";

sockaddr_in SocketAddress(const std::string& address, int port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    throw std::runtime_error("DNS server: not an IPv4 address: " + address);
  }
  return where;
}

// A port free for both UDP and TCP on `address` just now.
int FreePort(const std::string& address) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in where = SocketAddress(address, 0);
    socklen_t size = sizeof(where);
    if (bind(udp, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      close(udp);
      continue;
    }
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool both =
        bind(tcp, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
    close(tcp);
    close(udp);
    if (both) return ntohs(where.sin_port);
  }
  throw std::runtime_error("DNS server: no free port on " + address);
}

// Asks for the SOA of `zone` over UDP; true when the server answers with
// authority and no error, i.e. it has loaded the zone.
bool ZoneAnswers(const std::string& address, int port,
                 const std::string& zone) {
  std::string query = {'\x4f', '\x53', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= zone.size()) {
    std::size_t dot = zone.find('.', start);
    if (dot == std::string::npos) dot = zone.size();
    query += static_cast<char>(dot - start);
    query += zone.substr(start, dot - start);
    start = dot + 1;
  }
  query += std::string{0, 0, 6, 0, 1};  // root, SOA, IN

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in where = SocketAddress(address, port);
  bool ok = false;
  if (sendto(udp, query.data(), query.size(), 0,
             reinterpret_cast<const sockaddr*>(&where), sizeof(where)) ==
      static_cast<ssize_t>(query.size())) {
    pollfd polled{udp, POLLIN, 0};
    std::array<unsigned char, 512> answer{};
    if (poll(&polled, 1, 200) == 1) {
      const ssize_t got = recv(udp, answer.data(), answer.size(), 0);
      // Same id, a response, authoritative, NOERROR.
      ok = got >= 12 && answer[0] == 0x4f && answer[1] == 0x53 &&
           (answer[2] & 0x84) == 0x84 && (answer[3] & 0x0f) == 0;
    }
  }
  close(udp);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The question's name in `message`, lower case and without the final
// dot; "" when it cannot be read.
std::string QuestionName(const unsigned char* message, std::size_t size) {
  std::string name;
  std::size_t at = 12;
  while (at < size && message[at] != 0) {
    const std::size_t length = message[at++];
    if (length > 63 || at + length > size) return "";
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      const char c = static_cast<char>(message[at + i]);
      name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    at += length;
  }
  return name;
}

std::uint16_t QuestionId(const unsigned char* message) {
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

bool InZone(const std::string& name, const std::string& zone) {
  return name == zone ||
         (name.size() > zone.size() &&
          name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
          name[name.size() - zone.size() - 1] == '.');
}

}  // namespace

DnsServer::DnsServer(DnsServerOptions options) : options_(std::move(options)) {
  for (const auto& [zone, text] : options_.zones) {
    dir_.Write(zone + ".zone", text);
  }
  if (!options_.silent_zones.empty()) {
    // knotd listens where only the front reaches it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Start(FreePort(options_.address))) {
        StartFront(options_.port);
        return;
      }
    }
    throw std::runtime_error("DNS server: knotd did not start:\n" +
                             ReadFile((dir_.path() / "knotd.log").string()));
  }
  if (options_.port != 0) {
    if (!Start(options_.port)) {
      throw std::runtime_error("DNS server: knotd did not start:\n" +
                               ReadFile((dir_.path() / "knotd.log").string()));
    }
    return;
  }
  // Another process may take the free port before knotd binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(FreePort(options_.address))) return;
  }
  throw std::runtime_error("DNS server: knotd did not start:\n" +
                           ReadFile((dir_.path() / "knotd.log").string()));
}

DnsServer::~DnsServer() {
  StopFront();
  Stop();
}

std::string DnsServer::Server() const {
  return options_.address + ":" + std::to_string(port_);
}

bool DnsServer::Start(int port) {
  const std::string dir = dir_.path().string();
  std::string config =
      "server:\n"
      "  rundir: \"" + dir + "\"\n"
      "  listen: " + options_.address + "@" + std::to_string(port) + "\n"
      "  udp-workers: 1\n"
      "  tcp-workers: 1\n"
      "  background-workers: 1\n"
      "log:\n"
      "  - target: stderr\n"
      "    any: info\n"
      "database:\n"
      "  storage: \"" + dir + "\"\n"
      "template:\n"
      "  - id: default\n"
      "    storage: \"" + dir + "\"\n"
      "    file: \"%s.zone\"\n"
      "    zonefile-sync: -1\n"
      "    journal-content: none\n"
      "    semantic-checks: off\n"
      "zone:\n";
  for (const auto& [zone, text] : options_.zones) {
    config += "  - domain: \"" + zone + "\"\n";
  }
  for (const std::string& zone : options_.broken_zones) {
    config += "  - domain: \"" + zone + "\"\n";
  }
  const std::string config_file = dir_.Write("knot.conf", config);
  const std::string log_file = (dir_.path() / "knotd.log").string();

  pid_ = fork();
  if (pid_ == 0) {
    const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
    execl(kKnotd, kKnotd, "-c", config_file.c_str(), nullptr);
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("DNS server: cannot fork");
  port_ = port;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::size_t ready = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    auto zone = options_.zones.begin();
    std::advance(zone, static_cast<std::ptrdiff_t>(ready));
    while (zone != options_.zones.end() &&
           ZoneAnswers(options_.address, port, zone->first)) {
      ++zone;
      ++ready;
    }
    if (zone == options_.zones.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  throw std::runtime_error("DNS server: zones not loaded in 15 s:\n" +
                           ReadFile(log_file));
}

void DnsServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void DnsServer::StartFront(int port) {
  const int knot_port = port_;
  front_ = socket(AF_INET, SOCK_DGRAM, 0);
  upstream_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where = SocketAddress(options_.address, port);
  socklen_t size = sizeof(where);
  const sockaddr_in knot = SocketAddress(options_.address, knot_port);
  if (front_ < 0 || upstream_ < 0 || pipe(wake_) != 0 ||
      bind(front_, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
      getsockname(front_, reinterpret_cast<sockaddr*>(&where), &size) != 0 ||
      connect(upstream_, reinterpret_cast<const sockaddr*>(&knot),
              sizeof(knot)) != 0) {
    StopFront();
    Stop();
    throw std::runtime_error(
        "DNS server: cannot start the front of the "
        "silent zones");
  }
  port_ = ntohs(where.sin_port);
  front_thread_ = std::thread([this] { Front(); });
}

void DnsServer::Front() {
  // Who asked, by the question's ID: each answer goes back to its asker.
  std::map<std::uint16_t, sockaddr_in> askers;
  std::array<unsigned char, 65535> message{};
  for (;;) {
    pollfd polled[3] = {
        {front_, POLLIN, 0}, {upstream_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(polled, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[2].revents != 0) return;
    if ((polled[0].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      const ssize_t got = recvfrom(front_, message.data(), message.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      if (got >= 12) {
        const std::string name =
            QuestionName(message.data(), static_cast<std::size_t>(got));
        bool silent = false;
        for (const std::string& zone : options_.silent_zones) {
          silent = silent || InZone(name, zone);
        }
        if (!silent) {
          askers[QuestionId(message.data())] = from;
          if (send(upstream_, message.data(), static_cast<std::size_t>(got),
                   0) < 0) {
            askers.erase(QuestionId(message.data()));
          }
        }
      }
    }
    if ((polled[1].revents & POLLIN) != 0) {
      const ssize_t got = recv(upstream_, message.data(), message.size(), 0);
      if (got >= 12) {
        const auto asker = askers.find(QuestionId(message.data()));
        if (asker != askers.end()) {
          // A lost answer is a silence the asker's time-out covers.
          if (sendto(front_, message.data(), static_cast<std::size_t>(got), 0,
                     reinterpret_cast<const sockaddr*>(&asker->second),
                     sizeof(asker->second)) < 0) {
          }
          askers.erase(asker);
        }
      }
    }
  }
}

void DnsServer::StopFront() {
  if (front_thread_.joinable()) {
    const char stop = 's';
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    front_thread_.join();
  }
  for (int* fd : {&front_, &upstream_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace ossimar::testing
