#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace ossimar::testing {

/// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  /// Path and query, as sent.
  std::string target;
  /// Header fields as received, ordered by name without regard to case.
  /// The server drops fields with an empty value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The TLS server name (SNI) the client sent; empty when it sent none, as
  /// for a URL with an IP address.
  std::string server_name;
  /// Which TLS connection it came on: 1 for the first one of the server.
  int connection = 0;
  /// Which connection attempt it came on, counting every ClientHello the
  /// server got, also of handshakes that failed: 1 for the first.
  int attempt = 0;
  /// Whether its connection resumed an earlier TLS session instead of
  /// making a full handshake.
  bool session_reused = false;

  /// The value of the first header called `name` (any case), or "".
  std::string Header(std::string_view name) const;
};

/// What the server answers, e.g. Reply(302, "", {{"Location", "/next"}}).
struct Reply {
  explicit Reply(
      int status_code = 200, std::string content = "",
      std::vector<std::pair<std::string, std::string>> extra_headers = {},
      std::string type = "text/plain")
      : status(status_code),
        body(std::move(content)),
        headers(std::move(extra_headers)),
        content_type(std::move(type)) {}

  /// Read the request, then close the connection without a byte of
  /// answer, as a server does that goes away mid-request (TLS only).
  static Reply HangUp() {
    Reply reply;
    reply.hang_up = true;
    return reply;
  }

  int status;
  std::string body;
  /// Extra header fields.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  bool hang_up = false;
};

struct HttpsServerOptions {
  /// Presented unless the client's server name picks one below.
  CertificateFiles certificate;
  /// Certificates chosen by the server name the client sends.
  std::map<std::string, CertificateFiles> by_server_name;
  /// When not empty, the certificate of each connection attempt in turn,
  /// whatever the server name (the last one for every later attempt).
  std::vector<CertificateFiles> by_attempt;
  /// Serves plain HTTP instead, without TLS (no certificate needed): the
  /// other side of a redirect between schemes.
  bool plain_http = false;
  /// Highest TLS version offered, as OpenSSL counts (TLS1_1_VERSION from
  /// <openssl/ssl.h>); 0 for the library's highest. Below TLS 1.2 the
  /// server also lowers its security level so that it can still speak it.
  int max_tls_version = 0;
};

/// A real HTTPS server on 127.0.0.1 at a free port, serving from a
/// background thread from construction until destruction. It records every
/// request and counts TLS connections (completed handshakes). Idle
/// keep-alive connections are held for 3 s, so destroy clients first or
/// the destructor waits for them.
///
///   HttpsServer server(pki.Issue({"127.0.0.1"}),
///                      [](const ReceivedRequest& r) {
///                        return Reply(302, "", {{"Location", "/b"}});
///                      });
///   client.Get(server.Url() + "/a");
class HttpsServer {
 public:
  /// Answers a request; runs on a server thread.
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  /// Starts serving; without a handler every request gets 200 "ok".
  /// Throws when the certificate cannot be loaded or no port is free.
  explicit HttpsServer(HttpsServerOptions options, Handler handler = {});
  /// The same with only a certificate.
  explicit HttpsServer(const CertificateFiles& certificate,
                       Handler handler = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  /// "https://<host>:<port>" ("http://" for plain HTTP); `host` must
  /// resolve to 127.0.0.1, as
  /// "localhost" and any "*.localhost" name do in libcurl.
  std::string Url(std::string_view host = "127.0.0.1") const;
  /// Replaces the handler for later requests.
  void SetHandler(Handler handler);

  /// Every request so far, oldest first.
  std::vector<ReceivedRequest> requests() const;
  /// TLS connections whose handshake completed so far.
  int connections() const;
  /// TLS connections open now (handshake completed, not yet closed).
  int open_connections() const;
  /// The most TLS connections that were open at one time so far.
  int most_open_connections() const;
  /// Connection attempts (ClientHellos) so far, also of failed handshakes.
  int attempts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ossimar::testing
