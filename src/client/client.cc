#include "client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/presented_certificate.h"
#include "client/redirect.h"
#include "client/response_headers.h"
#include "client/tls.h"
#include "client/url.h"
#include "util/secret.h"
#include "util/text.h"
#include "x509/presented_chain.h"

namespace ossimar {

namespace {

// libcurl's global state lives as long as the process; cleaning it up at
// exit keeps leak checkers quiet about the TLS library's tables.
void InitCurlOnce() {
  struct Global {
    Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~Global() { curl_global_cleanup(); }
  };
  static Global global;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A libcurl list of strings. Its lines may carry a bearer token: they are
// zeroed before libcurl frees them.
class StringList {
 public:
  StringList() = default;
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      SecureZero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list_);
  }

  bool Append(const char* line) {
    curl_slist* grown = curl_slist_append(list_, line);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// libcurl's comparisons ignore ASCII case alone, on every platform.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return curl_strequal(a.c_str(), b) != 0;
}

// A header that would split into more lines, or that libcurl would cut at
// a NUL, is refused rather than sent. The value is not shown: it may be a
// token.
Status CheckHeader(const std::string& name, std::string_view value) {
  constexpr std::string_view kNotInName(":\r\n\0 \t", 6);
  constexpr std::string_view kNotInValue("\r\n\0", 3);
  if (name.empty() || name.find_first_of(kNotInName) != std::string::npos) {
    return Fail("invalid header field name " + Quote(name));
  }
  if (value.find_first_of(kNotInValue) != std::string::npos) {
    return Fail("invalid header field value for " + Quote(name));
  }
  return {};
}

// "256 MiB" for whole mebibytes, else a number of bytes.
std::string DescribeSize(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

// What one transfer brought back.
struct Answer {
  long status = 0;
  SecretString body;
  std::string location;
  std::string retry_after;
  std::vector<std::string> presented_chain_der;
  std::vector<SharedCertificate> presented_chain;
  // Set when the body grew past the limit and the transfer was cut off.
  bool too_large = false;
};

// Where libcurl delivers the body: the answer and its limit, or nowhere.
struct BodySink {
  Answer* answer;
  std::size_t limit;
  bool discard;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (sink->discard) return bytes;
  if (bytes > sink->limit - sink->answer->body.size()) {
    sink->answer->too_large = true;
    return 0;  // libcurl ends the transfer with a write error.
  }
  try {
    sink->answer->body.append(data, bytes);
    return bytes;
  } catch (...) {
    return 0;
  }
}

// How often a transfer's request has been about to leave, as libcurl
// tells before each departure. When a kept connection dies before any
// answer, libcurl sends the request again on a new one without a word. A
// read may go again; a request that changes something may already have
// been acted on, and its caller counts, paces and records each one it
// sends: it leaves once, and a second departure ends the transfer instead.
struct Departures {
  bool once = false;
  int count = 0;
  bool refused = false;
};

int OnDeparture(void* user, char* /*remote_ip*/, char* /*local_ip*/,
                int /*remote_port*/, int /*local_port*/) {
  auto* departures = static_cast<Departures*>(user);
  if (departures->once && ++departures->count > 1) {
    departures->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// One transfer set up on its own easy handle of a pool, with everything
// libcurl reads from while it runs. It stays where it was made: libcurl
// holds pointers into it.
class Transfer {
 public:
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up `request` to `url` on a fresh easy handle attached to `share`,
  // or fails, sending nothing.
  static Result<std::unique_ptr<Transfer>> Prepare(
      const Request& request, const Url& url, CURLSH* share, const Trust& trust,
      const ClientOptions& options);

  CURL* easy() const { return easy_.get(); }

  // What came back, once libcurl finished the transfer with `rc`.
  Result<Answer> Finish(CURLcode rc);

 private:
  Transfer() = default;

  std::string send_url_;
  std::string method_;
  StringList connect_to_;
  StringList headers_;
  bool capture_presented_leaf_ = false;
  Departures departures_;
  PresentedChain presented_;
  std::size_t limit_ = 0;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Answer answer_;
  BodySink sink_{&answer_, 0, false};
  // Declared last, so cleaned up first: libcurl writes into the members
  // above until then.
  EasyHandle easy_;
};

Result<std::unique_ptr<Transfer>> Transfer::Prepare(
    const Request& request, const Url& url, CURLSH* share, const Trust& trust,
    const ClientOptions& options) {
  const std::string scheme = url.Scheme();
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(scheme));
  }
  std::unique_ptr<Transfer> transfer(new Transfer());
  Transfer& t = *transfer;

  const std::string& server_name =
      request.server_name.empty() ? options.server_name : request.server_name;
  std::string host_header = request.host;
  t.send_url_ = request.url;
  if (!server_name.empty() && scheme == "https") {
    // libcurl takes the TLS name from the URL: send to the server name and
    // let CONNECT_TO carry the connection to the real host.
    if (host_header.empty()) host_header = url.Authority();
    const std::string real_host = url.Get(CURLUPART_HOST);
    const std::string port = url.Port();
    Result<Url> renamed = url.Copy();
    if (!renamed) return Fail(std::move(renamed.error()));
    if (Status set = renamed->Set(CURLUPART_HOST, server_name); !set) {
      return Fail("invalid server name " + Quote(server_name) + ": " +
                  set.error().message());
    }
    t.send_url_ = renamed->Text();
    const std::string sent_host = renamed->Get(CURLUPART_HOST);
    const std::string mapping =
        sent_host + ":" + port + ":" + real_host + ":" + port;
    if (!t.connect_to_.Append(mapping.c_str())) return Fail("out of memory");
  }

  t.method_ = request.method.empty() ? "GET" : request.method;
  const std::string& method = t.method_;
  const bool sends_body = !request.body.empty() || method == "POST" ||
                          method == "PUT" || method == "PATCH";

  bool has_content_type = false;
  bool appended = t.headers_.Append("Expect:");
  if (!host_header.empty()) {
    if (Status ok = CheckHeader("Host", host_header); !ok) {
      return Fail(std::move(ok.error()));
    }
    appended = appended && t.headers_.Append(("Host: " + host_header).c_str());
  }
  for (const auto& [name, value] : request.headers) {
    if (Status ok = CheckHeader(name, value); !ok) {
      return Fail(std::move(ok.error()));
    }
    if (!host_header.empty() && EqualsIgnoringCase(name, "Host")) continue;
    if (EqualsIgnoringCase(name, "Content-Type")) has_content_type = true;
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    SecretString line(name.data(), name.size());
    line += value.empty() ? ";" : ": ";
    line += value;
    appended = appended && t.headers_.Append(line.c_str());
  }
  // Without this libcurl labels every body as a form.
  if (sends_body && !has_content_type) {
    appended = appended && t.headers_.Append("Content-Type:");
  }
  if (!appended) return Fail("out of memory");

  t.capture_presented_leaf_ = request.capture_presented_leaf;
  t.limit_ = request.max_body_bytes != 0
                 ? std::min(request.max_body_bytes, options.max_response_bytes)
                 : options.max_response_bytes;
  t.sink_ = BodySink{&t.answer_, t.limit_, request.discard_body};
  t.easy_.reset(curl_easy_init());
  if (!t.easy_) return Fail("out of memory");
  CURL* h = t.easy_.get();

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t.error_buffer_);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, t.send_url_.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The environment's proxy variables must not apply.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (request.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  // Connecting includes the TLS handshake; the stall limit applies once
  // connected, both ways (a body the server stops reading is a stall too).
  if (request.limits.connect.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(request.limits.connect.count()));
  }
  if (request.limits.total.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  }
  if (request.limits.stall.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall.count()));
  }
  if (request.capture_presented_leaf && rc == CURLE_OK) {
    rc = CapturePresentedChain(h, t.presented_);
  }
  if (rc == CURLE_OK) {
    rc = SetTLSOptions(h, trust,
                       options.insecure || request.skip_certificate_checks);
  }
  if (t.connect_to_.get() != nullptr) {
    set(CURLOPT_CONNECT_TO, t.connect_to_.get());
  }
  set(CURLOPT_HTTPHEADER, t.headers_.get());

  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    // libcurl reads the caller's body in place: the request outlives the
    // transfer.
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, t.method_.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, t.method_.c_str());
  }
  set(CURLOPT_WRITEFUNCTION, &AppendBody);
  set(CURLOPT_WRITEDATA, &t.sink_);
  t.departures_.once = sends_body || (method != "GET" && method != "HEAD");
  set(CURLOPT_PREREQFUNCTION, &OnDeparture);
  set(CURLOPT_PREREQDATA, &t.departures_);
  if (rc != CURLE_OK) return Fail(curl_easy_strerror(rc));
  return transfer;
}

Result<Answer> Transfer::Finish(CURLcode rc) {
  if (answer_.too_large) {
    return Fail("response body exceeds the limit of " + DescribeSize(limit_));
  }
  if (rc != CURLE_OK && departures_.refused) {
    return Fail(
        "the connection closed before the answer came; the request is not "
        "sent again, as the service may have acted on it");
  }
  if (rc != CURLE_OK) {
    // A handshake past the connect limit is reported in one of two ways,
    // depending on which of libcurl's timers sees it first: one wording
    // for every run.
    if (rc == CURLE_OPERATION_TIMEDOUT &&
        std::string_view(error_buffer_) == "SSL connection timeout") {
      curl_off_t elapsed = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_TOTAL_TIME_T, &elapsed);
      return Fail("Connection timed out after " +
                  std::to_string(elapsed / 1000) + " milliseconds");
    }
    return Fail(error_buffer_[0] != '\0' ? error_buffer_
                                         : curl_easy_strerror(rc));
  }
  CURL* h = easy_.get();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer_.status);
  if (capture_presented_leaf_) {
    answer_.presented_chain_der = PresentedChainDER(presented_);
    answer_.presented_chain = PresentedChainParsed(presented_);
  }
  answer_.retry_after = ResponseHeader(h, "Retry-After");
  if (IsFollowedRedirect(answer_.status)) {
    curl_header* location = nullptr;
    if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) ==
        CURLHE_OK) {
      answer_.location = location->value;
    }
  }
  return std::move(answer_);
}

Response ToResponse(Answer&& answer) {
  // Some TLS libraries list the chain from the root down: the leaf is
  // picked by who issued whom, not by its place.
  const std::optional<std::size_t> leaf =
      LeafOfPresentedChain(answer.presented_chain_der, answer.presented_chain);
  Response response{static_cast<int>(answer.status), std::move(answer.body)};
  if (leaf) {
    response.presented_leaf_der = answer.presented_chain_der[*leaf];
    if (*leaf < answer.presented_chain.size()) {
      response.presented_leaf = answer.presented_chain[*leaf];
    }
  }
  response.presented_chain_der = std::move(answer.presented_chain_der);
  response.retry_after = std::move(answer.retry_after);
  response.presented_chain = std::move(answer.presented_chain);
  return response;
}

// How long one wait for activity may last; libcurl's own timers end it
// sooner when they are due.
constexpr int kPollMilliseconds = 1000;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The transfers of one DoMany in flight on a multi handle, each removed
// from it before it is destroyed.
class InFlight {
 public:
  explicit InFlight(CURLM* multi) : multi_(multi) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    for (auto& [easy, entry] : running_) curl_multi_remove_handle(multi_, easy);
  }

  bool Add(std::size_t index, std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    running_.emplace(easy, Entry{index, std::move(transfer)});
    return true;
  }
  std::size_t size() const { return running_.size(); }

  // Takes the finished transfer of `easy` off the multi handle; its index
  // goes to `index`.
  std::unique_ptr<Transfer> Take(CURL* easy, std::size_t& index) {
    auto found = running_.find(easy);
    if (found == running_.end()) return nullptr;
    curl_multi_remove_handle(multi_, easy);
    index = found->second.index;
    std::unique_ptr<Transfer> transfer = std::move(found->second.transfer);
    running_.erase(found);
    return transfer;
  }

 private:
  struct Entry {
    std::size_t index;
    std::unique_ptr<Transfer> transfer;
  };
  CURLM* multi_;
  std::map<CURL*, Entry> running_;
};

// Whichever way the transfers end, the caller's chore ends done.
class ChoreLeft {
 public:
  explicit ChoreLeft(const HTTPClient::Chore& chore)
      : chore_(chore), left_(static_cast<bool>(chore)) {}
  ~ChoreLeft() {
    while (left_) left_ = chore_();
  }
  ChoreLeft(const ChoreLeft&) = delete;
  ChoreLeft& operator=(const ChoreLeft&) = delete;

  /// Does a piece, if any is left; returns whether more is left.
  bool Piece() {
    if (left_) left_ = chore_();
    return left_;
  }

 private:
  const HTTPClient::Chore& chore_;
  bool left_;
};

}  // namespace

// One connection pool with the trust settings of its transfers.
struct Client::Transport {
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Connections and DNS answers, shared by the transfers of this pool one
  // after the other. TLS sessions are not: see SetTLSOptions.
  CURLSH* share = nullptr;
  Trust trust;
  std::optional<Error> setup_error;
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  InitCurlOnce();
  recreateTransport();
}

Client::~Client() = default;

void Client::SetCheckRedirect(CheckRedirect hook) {
  check_redirect_ = std::move(hook);
}

void Client::SetInsecureSkipVerify(bool insecure) {
  options_.insecure = insecure;
  recreateTransport();
}

void Client::SetServerName(std::string name) {
  options_.server_name = std::move(name);
  recreateTransport();
}

void Client::recreateTransport() {
  auto transport = std::make_unique<Transport>();
  transport->share = curl_share_init();
  if (transport->share == nullptr ||
      curl_share_setopt(transport->share, CURLSHOPT_SHARE,
                        CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(transport->share, CURLSHOPT_SHARE,
                        CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    transport->setup_error = Error("failed to set up the connection pool");
  }

  transport->trust = LoadTrust(options_.extra_ca_file);
  if (!transport->setup_error && transport->trust.error) {
    transport->setup_error = transport->trust.error;
  }
  transport_ = std::move(transport);
}

Result<Response> Client::Do(const Request& request) {
  // A request built by NewRequest or by a redirect carries its parsed URL.
  Result<std::shared_ptr<const Url>> url = ParsedURL(request);
  if (!url) return Fail(std::move(url.error()));
  std::vector<Request> via;
  // The caller's request is sent from where it is: bodies can be large.
  const Request* current = &request;
  Request followed;
  for (;;) {
    // Read the transport afresh: a hook may have changed the settings.
    const Transport& transport = *transport_;
    if (transport.setup_error) return Fail(*transport.setup_error);
    Result<std::unique_ptr<Transfer>> transfer = Transfer::Prepare(
        *current, **url, transport.share, transport.trust, options_);
    if (!transfer) return Fail(std::move(transfer.error()));
    Result<Answer> answer =
        (*transfer)->Finish(curl_easy_perform((*transfer)->easy()));
    // The handle is gone before a hook may send through this client.
    transfer->reset();
    if (!answer) return Fail(std::move(answer.error()));
    // A redirect without a target is an answer like any other.
    if (!IsFollowedRedirect(answer->status) || answer->location.empty()) {
      return ToResponse(std::move(*answer));
    }
    via.push_back(SentRequest(*current));
    // A body of our own making moves on; the caller's is copied once.
    Result<Request> next =
        current == &followed
            ? FollowingRequest(std::move(followed), answer->status,
                               answer->location)
            : FollowingRequest(*current, answer->status, answer->location);
    if (!next) return Fail(std::move(next.error()));
    if (Status allowed = AskRedirectHook(check_redirect_, *next, via);
        !allowed) {
      return Fail(std::move(allowed.error()));
    }
    followed = std::move(*next);
    current = &followed;
    url = followed.parsed_url;
  }
}

std::vector<Result<Response>> Client::DoMany(
    const std::vector<Request>& requests, int parallel) {
  std::vector<std::optional<Result<Response>>> outcomes(requests.size());
  DoEach(
      requests, parallel,
      [&](std::size_t index, Result<Response> answer) {
        outcomes[index] = std::move(answer);
      },
      {});
  std::vector<Result<Response>> answers;
  answers.reserve(requests.size());
  for (auto& outcome : outcomes) answers.push_back(std::move(*outcome));
  return answers;
}

// The requests of one DoEach, handed out by index as each leaves; one
// stays where it is until it has been answered.
class RequestFeed {
 public:
  virtual ~RequestFeed() = default;
  virtual std::size_t size() const = 0;
  virtual const Request& Take(std::size_t index) = 0;
  // Its answer has been given: it is not needed any more.
  virtual void Drop(std::size_t index) = 0;
};

namespace {

class ListedRequests : public RequestFeed {
 public:
  explicit ListedRequests(const std::vector<Request>& requests)
      : requests_(requests) {}
  std::size_t size() const override { return requests_.size(); }
  const Request& Take(std::size_t index) override { return requests_[index]; }
  void Drop(std::size_t) override {}

 private:
  const std::vector<Request>& requests_;
};

class MadeRequests : public RequestFeed {
 public:
  MadeRequests(std::size_t count, const HTTPClient::RequestMaker& make)
      : count_(count), make_(make) {}
  std::size_t size() const override { return count_; }
  const Request& Take(std::size_t index) override {
    return made_.insert_or_assign(index, make_(index)).first->second;
  }
  void Drop(std::size_t index) override { made_.erase(index); }

 private:
  std::size_t count_;
  const HTTPClient::RequestMaker& make_;
  std::map<std::size_t, Request> made_;
};

}  // namespace

void Client::DoEach(const std::vector<Request>& requests, int parallel,
                    const AnswerSink& sink, const Chore& chore,
                    const StartNotice& started) {
  ListedRequests feed(requests);
  DoEachFrom(feed, parallel, sink, chore, started);
}

void Client::DoEachMade(std::size_t count, const RequestMaker& make,
                        int parallel, const AnswerSink& sink,
                        const Chore& chore) {
  MadeRequests feed(count, make);
  DoEachFrom(feed, parallel, sink, chore, {});
}

void Client::DoEachFrom(RequestFeed& requests, int parallel,
                        const AnswerSink& sink, const Chore& chore,
                        const StartNotice& started) {
  ChoreLeft chore_left(chore);
  std::vector<bool> answered(requests.size(), false);
  auto give = [&](std::size_t index, Result<Response> answer) {
    answered[index] = true;
    sink(index, std::move(answer));
    requests.Drop(index);
  };
  // Every request without an answer of its own gets `error`.
  auto all_fail_with = [&](const Error& error) {
    for (std::size_t index = 0; index < requests.size(); ++index) {
      if (!answered[index]) give(index, Fail(error));
    }
  };

  const Transport& transport = *transport_;
  if (transport.setup_error) return all_fail_with(*transport.setup_error);
  MultiHandle multi(curl_multi_init());
  if (!multi) return all_fail_with(Error("out of memory"));
  const auto limit = static_cast<std::size_t>(std::max(parallel, 1));
  InFlight in_flight(multi.get());
  std::size_t next = 0;

  // Starts requests until `limit` run; one that cannot be set up gets its
  // error at once and sends nothing.
  auto start_more = [&] {
    while (in_flight.size() < limit && next < requests.size()) {
      const std::size_t index = next++;
      const Request& request = requests.Take(index);
      Result<std::shared_ptr<const Url>> url = ParsedURL(request);
      if (!url) {
        give(index, Fail(std::move(url.error())));
        continue;
      }
      Result<std::unique_ptr<Transfer>> transfer = Transfer::Prepare(
          request, **url, transport.share, transport.trust, options_);
      if (!transfer) {
        give(index, Fail(std::move(transfer.error())));
      } else if (!in_flight.Add(index, std::move(*transfer))) {
        give(index, Fail("out of memory"));
      } else if (started) {
        started(index);
      }
    }
  };

  start_more();
  while (in_flight.size() > 0) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      std::size_t index = 0;
      std::unique_ptr<Transfer> done =
          in_flight.Take(message->easy_handle, index);
      if (!done) continue;
      Result<Answer> answer = done->Finish(message->data.result);
      done.reset();
      if (answer) {
        give(index, ToResponse(std::move(*answer)));
      } else {
        give(index, Fail(std::move(answer.error())));
      }
    }
    start_more();
    if (in_flight.size() == 0) break;
    // While the caller has work, the network is only looked at between
    // its pieces.
    const bool more_chores = chore_left.Piece();
    if (code == CURLM_OK) {
      code = curl_multi_poll(multi.get(), nullptr, 0,
                             more_chores ? 0 : kPollMilliseconds, nullptr);
    }
    // The multi handle itself broke: nothing more is sent.
    if (code != CURLM_OK) {
      return all_fail_with(Error(curl_multi_strerror(code)));
    }
  }
  all_fail_with(Error("not sent"));
}

}  // namespace ossimar
