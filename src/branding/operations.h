#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "client/time_limits.h"
#include "input/console.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// What the set sub-command asks for.
struct setCertParams {
  std::string user;
  /// The entry URL; replaced by the server URL once discovery has run.
  std::string host_url;
  std::string cname;
  std::string tenant_id;
  std::string cert_file;
  std::string key_file;
  bool use_letsencrypt = false;
};

/// Installs a certificate and key (or asks for a Let's Encrypt one) and
/// then either waits for the branded endpoint or warns about DNS.
Status setCert(HTTPClient& client, setCertParams params, bool verify_success,
               int retries, int delay_seconds, const Console& console);

/// Sends the certificate record for `params` with `token`.
Status setCertificateAndKey(HTTPClient& client, const setCertParams& params,
                            std::string_view token,
                            const std::string& certificate,
                            const SecretString& key, std::ostream& out);

/// The request that setCertificateAndKey sends for `params` with `token`.
Result<Request> certificateRequest(const setCertParams& params,
                                   std::string_view token,
                                   const std::string& certificate,
                                   const SecretString& key);

/// What a refused certificate request's message starts with.
inline constexpr char kSetCertificateFailed[] = "failed to set certificate";

/// How verification waits: before each of its attempts, and for each
/// answer.
struct Waiting {
  Clock& clock = SystemClock();
  /// A terminal to show a countdown on during each wait; null for none.
  std::ostream* countdown = nullptr;
  /// How long one attempt may take; one past them failed like a broken
  /// connection.
  TimeLimits probe_limits = ProbeLimits();
};

/// Polls the branded endpoint for `cname` until it answers 200, then tells
/// the user the CNAME target. When `expected_leaf_der` is not empty, an
/// answer 200 counts only if the endpoint presented exactly that leaf
/// certificate (DER) during the attempt's handshake.
Status verifyBrandingUpdated(HTTPClient& client, const std::string& server_url,
                             const std::string& cname, int retries,
                             int delay_seconds, std::ostream& out,
                             const std::string& expected_leaf_der = "",
                             const Waiting& waiting = {});

/// Removes the certificate of `tenant_id`.
Status deleteCert(HTTPClient& client, const std::string& tenant_id,
                  const std::string& user, const std::string& host_url,
                  bool skip_router_request, const Console& console);

/// Uploads the icon in `icon_file` for the branded domain `cname`.
Status uploadFavicon(HTTPClient& client, const std::string& icon_file,
                     const std::string& cname, const std::string& host_url,
                     const std::string& user, const Console& console);

}  // namespace ossimar
