#include "support/https_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ossimar::testing {

namespace {

// Slots on OpenSSL objects: the server behind a context, and the number of
// the connection behind a TLS session.
int ServerSlot() {
  static const int slot =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// How many TLS connections of one server are open, and the most at once.
struct OpenConnections {
  std::mutex mutex;
  int now = 0;
  int most = 0;
};

int OpenConnectionsSlot() {
  static const int slot =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// A numbered connection closes when httplib frees its TLS object.
void OnConnectionFreed(void* parent, void* number, CRYPTO_EX_DATA* /*data*/,
                       int /*index*/, long /*argl*/, void* /*argp*/) {
  if (number == nullptr) return;
  auto* counts = static_cast<OpenConnections*>(SSL_CTX_get_ex_data(
      SSL_get_SSL_CTX(static_cast<SSL*>(parent)), OpenConnectionsSlot()));
  if (counts == nullptr) return;
  std::lock_guard lock(counts->mutex);
  --counts->now;
}

int ConnectionSlot() {
  static const int slot =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &OnConnectionFreed);
  return slot;
}

int AttemptSlot() {
  static const int slot =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

struct KeyPair {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

KeyPair LoadPair(const CertificateFiles& files) {
  KeyPair pair;
  if (FILE* file = std::fopen(files.cert_file.c_str(), "r")) {
    pair.cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  if (FILE* file = std::fopen(files.key_file.c_str(), "r")) {
    pair.key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  if (pair.cert == nullptr || pair.key == nullptr) {
    X509_free(pair.cert);
    EVP_PKEY_free(pair.key);
    throw std::runtime_error("test server: cannot load " + files.cert_file);
  }
  return pair;
}

// httplib's own bookkeeping entries among the request headers.
bool IsBookkeeping(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

struct HttpsServer::Impl {
  ~Impl() {
    X509_free(certificate.cert);
    EVP_PKEY_free(certificate.key);
    for (auto& [name, pair] : by_server_name) {
      X509_free(pair.cert);
      EVP_PKEY_free(pair.key);
    }
    for (KeyPair& pair : by_attempt) {
      X509_free(pair.cert);
      EVP_PKEY_free(pair.key);
    }
  }

  bool SetUp(SSL_CTX& context);
  void Serve(const httplib::Request& request, httplib::Response& response);

  // Picks the certificate by the name the client asked for, before the
  // server's certificate is sent.
  static int OnServerName(SSL* ssl, int* /*alert*/, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A certificate chosen by attempt stays.
    if (name == nullptr || !self->by_attempt.empty()) return SSL_TLSEXT_ERR_OK;
    const auto found = self->by_server_name.find(name);
    if (found != self->by_server_name.end() &&
        (SSL_use_certificate(ssl, found->second.cert) != 1 ||
         SSL_use_PrivateKey(ssl, found->second.key) != 1)) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  // Numbers each connection attempt when its (first) ClientHello arrives,
  // also one that would resume a session, and gives it its certificate when
  // they are chosen by attempt.
  static int OnClientHello(SSL* ssl, int* /*alert*/, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    if (SSL_get_ex_data(ssl, AttemptSlot()) != nullptr) {
      return SSL_CLIENT_HELLO_SUCCESS;
    }
    std::intptr_t number = 0;
    {
      std::lock_guard lock(self->mutex);
      number = ++self->attempts;
    }
    SSL_set_ex_data(ssl, AttemptSlot(), reinterpret_cast<void*>(number));
    if (self->by_attempt.empty()) return SSL_CLIENT_HELLO_SUCCESS;
    const std::size_t index = std::min<std::size_t>(
        static_cast<std::size_t>(number) - 1, self->by_attempt.size() - 1);
    const KeyPair& pair = self->by_attempt[index];
    return SSL_use_certificate(ssl, pair.cert) == 1 &&
                   SSL_use_PrivateKey(ssl, pair.key) == 1
               ? SSL_CLIENT_HELLO_SUCCESS
               : SSL_CLIENT_HELLO_ERROR;
  }

  // Numbers each TLS connection once, when its handshake completes. httplib
  // makes one SSL object per accepted socket, so this counts connections,
  // whatever the client's SNI or session resumption.
  static void OnInfo(const SSL* ssl, int where, int /*ret*/) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    SSL* mutable_ssl = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(mutable_ssl, ConnectionSlot()) != nullptr) return;
    auto* self = static_cast<Impl*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerSlot()));
    {
      std::lock_guard lock(self->open_connections.mutex);
      self->open_connections.most =
          std::max(self->open_connections.most, ++self->open_connections.now);
    }
    std::lock_guard lock(self->mutex);
    const std::intptr_t number = ++self->connections;
    SSL_set_ex_data(mutable_ssl, ConnectionSlot(),
                    reinterpret_cast<void*>(number));
  }

  HttpsServerOptions options;
  KeyPair certificate;
  std::map<std::string, KeyPair> by_server_name;
  std::vector<KeyPair> by_attempt;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  Handler handler;
  std::vector<ReceivedRequest> requests;
  int connections = 0;
  int attempts = 0;
  OpenConnections open_connections;
};

bool HttpsServer::Impl::SetUp(SSL_CTX& context) {
  if (SSL_CTX_use_certificate(&context, certificate.cert) != 1 ||
      SSL_CTX_use_PrivateKey(&context, certificate.key) != 1 ||
      SSL_CTX_check_private_key(&context) != 1) {
    return false;
  }
  if (options.max_tls_version != 0) {
    if (SSL_CTX_set_max_proto_version(&context, options.max_tls_version) != 1) {
      return false;
    }
    // OpenSSL refuses versions below TLS 1.2 at its default level.
    if (options.max_tls_version < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(&context, 0);
      SSL_CTX_set_min_proto_version(&context, TLS1_VERSION);
    }
  }
  SSL_CTX_set_ex_data(&context, ServerSlot(), this);
  SSL_CTX_set_ex_data(&context, OpenConnectionsSlot(), &open_connections);
  SSL_CTX_set_tlsext_servername_callback(&context, &Impl::OnServerName);
  SSL_CTX_set_tlsext_servername_arg(&context, this);
  SSL_CTX_set_info_callback(&context, &Impl::OnInfo);
  SSL_CTX_set_client_hello_cb(&context, &Impl::OnClientHello, this);
  return true;
}

void HttpsServer::Impl::Serve(const httplib::Request& request,
                              httplib::Response& response) {
  ReceivedRequest received;
  received.method = request.method;
  received.target = request.target;
  for (const auto& [name, value] : request.headers) {
    if (!IsBookkeeping(name)) received.headers.emplace_back(name, value);
  }
  received.body = request.body;
  if (request.ssl != nullptr) {
    SSL* ssl = const_cast<SSL*>(request.ssl);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      received.server_name = name;
    }
    received.connection = static_cast<int>(reinterpret_cast<std::intptr_t>(
        SSL_get_ex_data(ssl, ConnectionSlot())));
    received.attempt = static_cast<int>(reinterpret_cast<std::intptr_t>(
        SSL_get_ex_data(ssl, AttemptSlot())));
    received.session_reused = SSL_session_reused(ssl) == 1;
  }

  Handler current;
  {
    std::lock_guard lock(mutex);
    requests.push_back(received);
    current = handler;
  }
  Reply reply = current ? current(received) : Reply(200, "ok");
  if (reply.hang_up && request.ssl != nullptr) {
    // The client sees the connection end before any answer. httplib's own
    // answer then fails to be written, which it takes as the client gone.
    shutdown(SSL_get_fd(const_cast<SSL*>(request.ssl)), SHUT_RDWR);
    return;
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    response.set_header(name, value);
  }
  if (!reply.body.empty()) {
    response.set_content(std::move(reply.body), reply.content_type);
  }
}

HttpsServer::HttpsServer(HttpsServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  impl.handler = std::move(handler);
  if (impl.options.plain_http) {
    impl.server = std::make_unique<httplib::Server>();
  } else {
    impl.certificate = LoadPair(impl.options.certificate);
    for (const auto& [name, files] : impl.options.by_server_name) {
      impl.by_server_name[name] = LoadPair(files);
    }
    for (const CertificateFiles& files : impl.options.by_attempt) {
      impl.by_attempt.push_back(LoadPair(files));
    }
    impl.server = std::make_unique<httplib::SSLServer>(
        [&impl](SSL_CTX& context) { return impl.SetUp(context); });
  }
  if (!impl.server->is_valid()) {
    throw std::runtime_error("test server: set-up failed");
  }
  impl.server->set_keep_alive_max_count(1000);
  impl.server->set_keep_alive_timeout(3);
  const auto serve = [&impl](const httplib::Request& request,
                             httplib::Response& response) {
    impl.Serve(request, response);
  };
  impl.server->Get(".*", serve);
  impl.server->Post(".*", serve);
  impl.server->Put(".*", serve);
  impl.server->Patch(".*", serve);
  impl.server->Delete(".*", serve);
  impl.server->Options(".*", serve);

  impl.port = impl.server->bind_to_any_port("127.0.0.1");
  if (impl.port < 0) throw std::runtime_error("test server: no free port");
  impl.thread = std::thread([&impl] {
    // A connection hung up on is written to once more: that must fail
    // with EPIPE here, not end the test with SIGPIPE. The server's worker
    // threads start from this one and keep its mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    impl.server->listen_after_bind();
  });
  // stop() does nothing before the accept loop runs.
  while (!impl.server->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsServer::HttpsServer(const CertificateFiles& certificate, Handler handler)
    : HttpsServer(
          [&certificate] {
            HttpsServerOptions options;
            options.certificate = certificate;
            return options;
          }(),
          std::move(handler)) {}

HttpsServer::~HttpsServer() {
  impl_->server->stop();
  impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::Url(std::string_view host) const {
  return (impl_->options.plain_http ? "http://" : "https://") +
         std::string(host) + ":" + std::to_string(impl_->port);
}

void HttpsServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<ReceivedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int HttpsServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int HttpsServer::open_connections() const {
  std::lock_guard lock(impl_->open_connections.mutex);
  return impl_->open_connections.now;
}

int HttpsServer::most_open_connections() const {
  std::lock_guard lock(impl_->open_connections.mutex);
  return impl_->open_connections.most;
}

int HttpsServer::attempts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attempts;
}

}  // namespace ossimar::testing
