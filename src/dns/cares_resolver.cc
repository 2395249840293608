#include "dns/cares_resolver.h"

#include <ares.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dns/answer_section.h"
#include "dns/sockets.h"
#include "util/text.h"

namespace ossimar {

namespace {

constexpr int kClassIN = 1;
constexpr int kTypeNS = 2;

// Whether the servers have shown that they are up. Until any of them
// replies, silence may mean that they are down, and questions stop after
// kDnsGiveUpAfter of it; once one has replied, silence speaks only for
// the name asked (a zone whose own servers are down), never for others.
struct Hearing {
  int unanswered = 0;
  bool heard = false;

  void Replied() { heard = true; }
  void Silent() { ++unanswered; }
  bool GivenUp() const { return !heard && unanswered >= kDnsGiveUpAfter; }
};

// One outstanding question: where its answer goes.
struct Pending {
  DnsAnswer* answer = nullptr;
  int* outstanding = nullptr;
  Hearing* hearing = nullptr;
  // Whether "Could not contact DNS servers" means that: with one server it
  // does; with several, c-ares also says it when each one refused.
  bool refused_means_silent = false;
  // The question about the root: its reply shows a server up, its silence
  // is no question of the caller's left unanswered.
  bool probe = false;
};

std::string FailureText(int status) {
  // c-ares' words for these two do not name the answer's code.
  switch (status) {
    case ARES_ESERVFAIL:
      return "DNS server returned general failure (SERVFAIL)";
    case ARES_EREFUSED:
      return "DNS server refused query (REFUSED)";
    default:
      return ares_strerror(status);
  }
}

DnsAnswer AnswerFrom(int status, const unsigned char* message, int size) {
  DnsAnswer answer;
  if (status != ARES_SUCCESS && status != ARES_ENODATA &&
      status != ARES_ENOTFOUND) {
    answer.failure = FailureText(status);
    if (status == ARES_ESERVFAIL) {
      answer.failure_kind = DnsAnswer::Failure::kServerFailure;
    } else if (status == ARES_EREFUSED) {
      answer.failure_kind = DnsAnswer::Failure::kRefused;
    }
    return answer;
  }
  // NXDOMAIN may come with the CNAME records that led to the missing name.
  if (message != nullptr && size > 0) {
    Result<std::vector<DnsRecord>> records =
        ParseAnswerSection(message, static_cast<std::size_t>(size));
    if (!records) {
      answer.failure = records.error().message();
      return answer;
    }
    answer.records = std::move(*records);
  }
  answer.outcome = status == ARES_ENOTFOUND ? DnsAnswer::Outcome::kNoSuchName
                                            : DnsAnswer::Outcome::kAnswered;
  return answer;
}

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* message,
              int size) {
  auto* pending = static_cast<Pending*>(arg);
  *pending->answer = AnswerFrom(status, message, size);
  --*pending->outstanding;
  switch (status) {
    case ARES_ETIMEOUT:
      if (!pending->probe) pending->hearing->Silent();
      break;
    case ARES_ECONNREFUSED:
      if (pending->refused_means_silent && !pending->probe) {
        pending->hearing->Silent();
      }
      break;
    // A server replied.
    case ARES_SUCCESS:
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      pending->hearing->Replied();
      break;
    default:
      // Failures of our own (a name that cannot be sent): no server's say.
      break;
  }
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "IP", "IP:PORT", "[IPv6]" or "[IPv6]:PORT" into a c-ares server; port 0
// means the standard one.
bool ParseServer(const std::string& text, ares_addr_port_node& node) {
  // "[::1]:5353" has its bracket at index 4, which gives host "::1" and port "5353".
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (ares_inet_pton(AF_INET6, host.c_str(), &node.addr.addr6) != 1) {
      return false;
    }
    node.family = AF_INET6;
  } else if (ares_inet_pton(AF_INET6, text.c_str(), &node.addr.addr6) == 1) {
    // A bare IPv6 address is tried whole, before the split at the first colon below could cut it;
    // it therefore cannot carry a port.
    node.family = AF_INET6;
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    // c-ares also takes short forms such as "127.1".
    if (std::count(host.begin(), host.end(), '.') != 3 ||
        ares_inet_pton(AF_INET, host.c_str(), &node.addr.addr4) != 1) {
      return false;
    }
    node.family = AF_INET;
  }
  int number = 0;
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5) return false;
    number = std::stoi(port);
    if (number < 1 || number > 65535) return false;
  }
  node.udp_port = number;
  node.tcp_port = number;
  node.next = nullptr;
  return true;
}

// A channel with the time-out and tries of every question, `flags`, and
// `server` when given (else the system's configuration).
int NewChannel(ares_addr_port_node* server, int flags, ares_channel& channel) {
  ares_options options{};
  options.timeout = kDnsTimeoutMs;
  options.tries = kDnsTries;
  options.flags = flags;
  // c-ares reads only the fields whose bits are in this mask.
  int status = ares_init_options(
      &channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
  if (status == ARES_SUCCESS && server != nullptr) {
    status = ares_set_servers_ports(channel, server);
    // On failure the caller is thus left with no channel to destroy.
    if (status != ARES_SUCCESS) ares_destroy(channel);
  }
  return status;
}

// Returns 0 when the list cannot be read, which the caller treats like several servers. The list
// is allocated by c-ares and has to go back through ares_free_data.
int ServerCount(ares_channel channel) {
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return 0;
  int count = 0;
  for (const ares_addr_port_node* s = servers; s != nullptr; s = s->next) {
    ++count;
  }
  ares_free_data(servers);
  return count;
}

class CaresResolver : public Resolver {
 public:
  CaresResolver(ares_channel channel, bool refused_means_silent)
      : channel_(channel), refused_means_silent_(refused_means_silent) {}
  ~CaresResolver() override {
    ares_destroy(channel_);
    ares_library_cleanup();
    StopSockets();
  }
  CaresResolver(const CaresResolver&) = delete;
  CaresResolver& operator=(const CaresResolver&) = delete;

  std::vector<DnsAnswer> QueryMany(const std::vector<DnsQuestion>& questions,
                                   int parallel) override {
    std::vector<DnsAnswer> answers(questions.size());
    std::vector<Pending> pending(questions.size());
    int outstanding = 0;
    std::size_t next = 0;
    const int limit = parallel < 1 ? 1 : parallel;
    // The question about the root, when under way; beside the limit.
    int probing = 0;
    if (!questions.empty() && !hearing_.heard && !probed_) {
      // Silence about the names of a fleet may be one zone's, whose own
      // servers are down: it says nothing of the resolver's servers. A
      // question about the root, which a server that is up answers or
      // refuses, goes along with the first ones, so that a fleet listing
      // such a zone first does not have the servers given up on.
      probed_ = true;
      probe_ = Pending{&probe_answer_, &probing, &hearing_,
                       refused_means_silent_, true};
      ++probing;
      ares_query(channel_, ".", kClassIN, kTypeNS, OnAnswer, &probe_);
    }
    while (next < questions.size() || outstanding > 0 || probing > 0) {
      while (next < questions.size() && outstanding < limit) {
        if (hearing_.GivenUp()) {
          // An answer to a question still under way may yet show the
          // server alive: only then is the rest given up.
          if (outstanding > 0 || probing > 0) break;
          answers[next].failure =
              "not asked: the DNS server answered none of the last " +
              std::to_string(kDnsGiveUpAfter) + " questions";
          ++next;
          continue;
        }
        pending[next] = Pending{&answers[next], &outstanding, &hearing_,
                                refused_means_silent_};
        ++outstanding;
        // May answer at once (a name c-ares cannot send).
        ares_query(channel_, questions[next].name.c_str(), kClassIN,
                   static_cast<int>(questions[next].type), OnAnswer,
                   &pending[next]);
        ++next;
      }
      if (outstanding > 0 || probing > 0) Step();
    }
    return answers;
  }

 private:
  // Waits for the sockets or the next time-out, then lets c-ares read,
  // write and retry.
  void Step() {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<WaitedSocket> waited;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool read = ARES_GETSOCK_READABLE(bits, i);
      const bool write = ARES_GETSOCK_WRITABLE(bits, i);
      if (!read && !write) continue;
      waited.push_back(WaitedSocket{sockets[i], read, write});
    }
    // Caps one wait at a second; ares_timeout picks the earlier of this and the next time-out due.
    timeval limit{1, 0};
    timeval wait{};
    const timeval* until = ares_timeout(channel_, &limit, &wait);
    // Microseconds round up: 400 become 1 ms, not 0, so the loop does not spin just before a
    // time-out is due.
    const int timeout_ms = static_cast<int>(until->tv_sec * 1000 +
                                            (until->tv_usec + 999) / 1000);
    WaitForSockets(waited, timeout_ms);
    bool any = false;
    for (const WaitedSocket& s : waited) {
      if (!s.readable && !s.writable) continue;
      any = true;
      ares_process_fd(channel_, s.readable ? s.socket : ARES_SOCKET_BAD,
                      s.writable ? s.socket : ARES_SOCKET_BAD);
    }
    // Without a ready socket c-ares must still be called, or expired questions would be neither
    // retried nor failed.
    if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }

  ares_channel channel_;
  // Kept across calls for the resolver's life (one run): servers that
  // answered none of one round's questions are not waited for again in
  // the next, and servers that have replied are asked to the end.
  Hearing hearing_;
  // The question about the root asked once, with the first questions
  // while no server has replied.
  bool probed_ = false;
  Pending probe_;
  DnsAnswer probe_answer_;
  bool refused_means_silent_;
};

}  // namespace

Result<std::unique_ptr<Resolver>> NewCaresResolver(const std::string& server) {
  ares_addr_port_node node{};
  if (!server.empty() && !ParseServer(server, node)) {
    return Fail("invalid DNS server " + Quote(server) +
                ": not an IP address or IP:PORT (IPv6 in brackets)");
  }
  if (!StartSockets()) return Fail("cannot start the DNS resolver: no sockets");
  int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    StopSockets();
    return Fail(std::string("cannot start the DNS resolver: ") +
                ares_strerror(status));
  }
  // With one server, SERVFAIL and REFUSED end the question at once with
  // their own names; by default c-ares tries the next server on them and,
  // when none is left, reports "Could not contact DNS servers".
  ares_channel channel = nullptr;
  status = NewChannel(server.empty() ? nullptr : &node, 0, channel);
  const bool one_server =
      status == ARES_SUCCESS && (!server.empty() || ServerCount(channel) == 1);
  if (one_server) {
    ares_destroy(channel);
    channel = nullptr;
    status = NewChannel(server.empty() ? nullptr : &node,
                        ARES_FLAG_NOCHECKRESP, channel);
  }
  if (status != ARES_SUCCESS) {
    ares_library_cleanup();
    StopSockets();
    return Fail(std::string("cannot start the DNS resolver: ") +
                ares_strerror(status));
  }
  return std::unique_ptr<Resolver>(
      std::make_unique<CaresResolver>(channel, one_server));
}

}  // namespace ossimar
