#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/http_client.h"

namespace ossimar {

/// Settings a Client starts with.
struct ClientOptions {
  /// When true, server certificates are not verified.
  bool insecure = false;
  /// When not empty, the TLS server name of every connection.
  std::string server_name;
  /// A CA bundle trusted in addition to the system's (tests use it).
  std::string extra_ca_file;
  /// An answer whose body grows beyond this many bytes ends its request
  /// with an error, so that a hostile service cannot exhaust memory.
  std::size_t max_response_bytes = std::size_t{256} * 1024 * 1024;
};

class RequestFeed;

/// The HTTPS client of a run, over libcurl.
class Client : public HTTPClient {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Request& request) override;
  /// Runs the requests over one libcurl multi handle, sharing this
  /// client's connection pool; at most `parallel` transfers at once, more
  /// started as others finish.
  std::vector<Result<Response>> DoMany(const std::vector<Request>& requests,
                                       int parallel) override;
  using HTTPClient::DoEach;
  void DoEachMade(std::size_t count, const RequestMaker& make, int parallel,
                  const AnswerSink& sink, const Chore& chore) override;
  /// The chore runs whenever the transfers would wait for the network.
  void DoEach(const std::vector<Request>& requests, int parallel,
              const AnswerSink& sink, const Chore& chore,
              const StartNotice& started) override;
  void SetCheckRedirect(CheckRedirect hook) override;
  void SetInsecureSkipVerify(bool insecure) override;
  void SetServerName(std::string name) override;

 private:
  /// Starts a new connection pool with the current settings; connections
  /// of the previous one are not used again.
  void recreateTransport();

  /// What DoEach and DoEachMade share: the requests come from `requests`.
  void DoEachFrom(RequestFeed& requests, int parallel, const AnswerSink& sink,
                  const Chore& chore, const StartNotice& started);

  struct Transport;
  ClientOptions options_;
  CheckRedirect check_redirect_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace ossimar
