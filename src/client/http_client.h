#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/secret.h"
#include "x509/shared_certificate.h"

namespace ossimar {

class Url;

/// Header fields in the order they are sent. Values may be credentials.
using Headers = std::vector<std::pair<std::string, SecretString>>;

/// How long one transfer may take; a zero leaves that limit off. A
/// transfer that passes a limit fails like a broken connection.
struct TimeLimits {
  /// Connecting: the TCP connection and the TLS handshake (zero: the
  /// transport's default of 300 s).
  std::chrono::milliseconds connect{0};
  /// The whole exchange, from connecting to the answer's last byte.
  std::chrono::milliseconds total{0};
  /// After connecting, no byte sent or received for this long (whole
  /// seconds).
  std::chrono::seconds stall{0};
};

/// One HTTP request as the program builds it.
struct Request {
  std::string method;
  std::string url;
  /// `url` as parsed when the request was built or a redirect resolved; a
  /// client parses `url` afresh only when this is missing or was parsed
  /// from other text.
  std::shared_ptr<const Url> parsed_url;
  /// Sent as the Host header when not empty; otherwise the URL's host is.
  std::string host;
  /// Extra headers, in the order they are sent.
  Headers headers;
  SecretString body;
  /// Sent on a new connection with a full TLS handshake, closed after the
  /// answer, instead of one kept from earlier requests.
  bool fresh_connection = false;
  /// Asks for the leaf certificate the server presents (Response::
  /// presented_leaf_der); only a new connection has one to give.
  bool capture_presented_leaf = false;
  /// When not empty, the TLS server name of this request, in place of the
  /// client's (SetServerName): concurrent requests for different domains
  /// each carry their own.
  std::string server_name{};
  /// Sends this request without checking the server's certificate, also
  /// when the client checks: for probes that judge the presented chain
  /// themselves and must see it even when it is not trusted.
  bool skip_certificate_checks = false;
  /// Reads the answer's body and drops it (Response::body stays empty),
  /// so that many probes at once hold no bodies.
  bool discard_body = false;
  /// Kept by redirects: each request of a chain has the same limits.
  TimeLimits limits{};
  /// An answer whose body grows beyond this many bytes fails; zero leaves
  /// the client's own limit.
  std::size_t max_body_bytes = 0;
};

/// Builds a request after checking that `url` is an absolute http or https
/// URL that the transport can send.
Result<Request> NewRequest(std::string method, std::string url,
                           SecretString body);

/// A received answer. The body is owned by the response and released with
/// it, so a receiver that goes out of scope has closed it.
struct Response {
  int status_code = 0;
  SecretString body;
  /// The DER bytes of the leaf certificate the server presented, when the
  /// request asked for it and the answer came on a new TLS connection;
  /// otherwise empty.
  std::string presented_leaf_der{};
  /// Every certificate the server presented (DER), as the TLS library
  /// listed them, when presented_leaf_der is filled; otherwise empty.
  std::vector<std::string> presented_chain_der{};
  /// The Retry-After header as received (seconds or an HTTP date); empty
  /// when the answer had none.
  std::string retry_after{};
  /// The TLS library's own parse of the leaf and of each certificate of
  /// presented_chain_der, where it hands them over; otherwise empty, and
  /// a reader parses the DER.
  SharedCertificate presented_leaf{};
  std::vector<SharedCertificate> presented_chain{};
};

/// Called before a redirect is followed, with the request about to be sent
/// and the requests already sent for the same call, oldest first. The
/// requests in `via` carry method, URL, Host and headers but no body. An
/// error ends the call with that error.
using CheckRedirect =
    std::function<Status(const Request& next, const std::vector<Request>& via)>;

/// The one door to the network.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  virtual Result<Response> Do(const Request& request) = 0;
  /// Sends every request in `requests`, at most `parallel` (at least 1)
  /// at once, on the calling thread, and returns their outcomes in the
  /// same order. Redirects are not followed: a 3xx is an answer like any
  /// other. This base version sends them one after another with Do.
  virtual std::vector<Result<Response>> DoMany(
      const std::vector<Request>& requests, int parallel);
  /// Work of the caller's that can go on while requests wait for the
  /// network: each call does a small piece and says whether any is left.
  using Chore = std::function<bool()>;
  /// Takes each answer as it comes in, with the index of its request.
  using AnswerSink = std::function<void(std::size_t, Result<Response>)>;
  /// Told the index of a request as it is handed to the transport, before
  /// its answer is awaited.
  using StartNotice = std::function<void(std::size_t)>;
  /// DoMany, handing each answer to `sink` as it comes in (so that none
  /// waits for the others) and doing `chore` piece by piece while the
  /// requests wait; what is left of the chore when the last answer is in
  /// is done before this returns. `started`, when set, hears of each
  /// request as it is handed to the transport; one that cannot be set up
  /// gets its answer without being started. This base version does the
  /// whole chore first, then DoMany (with `started`: one DoMany per
  /// request, each after its notice).
  virtual void DoEach(const std::vector<Request>& requests, int parallel,
                      const AnswerSink& sink, const Chore& chore,
                      const StartNotice& started);
  /// DoEach without start notices.
  void DoEach(const std::vector<Request>& requests, int parallel,
              const AnswerSink& sink, const Chore& chore) {
    DoEach(requests, parallel, sink, chore, {});
  }
  /// Makes request `index` of a run of many.
  using RequestMaker = std::function<Request(std::size_t index)>;
  /// DoEach for `count` requests, each made by `make` when its turn comes
  /// and dropped once answered, so that a fleet's worth of requests is
  /// never held at once. This base version makes them all, then DoEach.
  virtual void DoEachMade(std::size_t count, const RequestMaker& make,
                          int parallel, const AnswerSink& sink,
                          const Chore& chore);
  /// A GET without body or added headers.
  Result<Response> Get(const std::string& url);
  /// A POST with the given Content-Type.
  Result<Response> Post(const std::string& url,
                        const std::string& content_type, SecretString body);

  /// Installs the redirect hook; an empty function restores the default
  /// policy (follow, and stop after 10 redirects).
  virtual void SetCheckRedirect(CheckRedirect hook) = 0;
  /// Switches certificate checking; keeps the server name.
  virtual void SetInsecureSkipVerify(bool insecure) = 0;
  /// Sets the TLS server name of every later connection; keeps the
  /// insecure mode.
  virtual void SetServerName(std::string name) = 0;
};

}  // namespace ossimar
