#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/test_pki.h"

namespace ossimar::testing {

/// A TLS endpoint on 127.0.0.1 at a free port that never answers: what a
/// client meets when a server hangs. It holds each connection open until
/// `hold_seconds` after it was accepted, then drops it, so that a client
/// without a time limit of its own fails late instead of waiting for ever.
class StallingServer {
 public:
  enum class Stall {
    /// TCP connections are accepted; the TLS handshake never completes.
    kHandshake,
    /// The TLS handshake completes; then nothing is read or sent.
    kAfterHandshake,
  };

  /// Starts serving; throws when the certificate cannot be loaded or no
  /// port is free.
  StallingServer(Stall stall, const CertificateFiles& certificate,
                 int hold_seconds = 30);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  int port() const;
  /// "https://<host>:<port>"; `host` must resolve to 127.0.0.1.
  std::string Url(std::string_view host = "127.0.0.1") const;
  /// TLS handshakes completed so far.
  int handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ossimar::testing
