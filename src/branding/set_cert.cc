#include <optional>
#include <ostream>

#include "branding/operations.h"
#include "branding/sign_in_steps.h"
#include "input/files.h"
#include "names/hostname.h"
#include "names/uuid.h"
#include "service/records.h"
#include "service/request.h"
#include "service/sign_in.h"
#include "util/secret.h"
#include "x509/first_certificate.h"

namespace ossimar {
namespace {

constexpr char kCertificatesPath[] = "/api/branding/v1/certificates";

void printDNSWarning(std::ostream& out, const std::string& cname) {
  out << "WARNING: You must update the CNAME on your domain to " << cname
      << " for this certificate to take effect. Please run the tool in "
         "verification mode to verify successful, delayed application and "
         "then update your DNS settings.\n"
         "\n"
         "Please note, this must be done even if you are updating a "
         "certificate and already had a custom URL enabled.\n";
}

}  // namespace

Status setCert(HTTPClient& client, setCertParams params, bool verify_success,
               int retries, int delay_seconds, const Console& console) {
  if (params.user.empty()) return Fail("username flag is required");

  Result<std::string> server_url =
      getHostURLBasedOnLogin(client, params.host_url, params.user);
  if (!server_url) return Fail(server_url.error());
  params.host_url = *server_url;

  if (params.cname.empty()) return Fail("cname is required");
  if (!IsValidHostname(params.cname)) {
    return Fail(InvalidHostnameMessage(params.cname));
  }
  if (params.tenant_id.empty()) return Fail("tenantID is required");
  if (!IsValidUUID(params.tenant_id)) {
    return Fail("tenantID is not a valid uuid: [" + params.tenant_id + "]");
  }

  // Let's Encrypt certificates are made by the service; named files are
  // then ignored, even when they do not exist.
  std::string certificate;
  SecretString key;
  if (!params.use_letsencrypt) {
    Result<std::string> cert_data = getFileData(params.cert_file);
    if (!cert_data) return Fail(cert_data.error());
    certificate = std::move(*cert_data);
    Result<std::string> key_data = getFileData(params.key_file);
    if (!key_data) return Fail(key_data.error());
    key = AdoptSecret(*key_data);
  }

  SecretString token;
  if (Status signed_in =
          promptAndSignIn(client, params.host_url, params.user, console, token);
      !signed_in) {
    return signed_in;
  }

  if (Status sent = setCertificateAndKey(client, params, token,
                                         certificate, key, console.out);
      !sent) {
    return sent;
  }

  if (verify_success) {
    // An uploaded certificate must be the one served; a Let's Encrypt one,
    // or a file that is not a certificate, leaves nothing to compare.
    std::string expected_leaf;
    if (!params.use_letsencrypt) {
      if (Result<std::string> leaf = FirstCertificateDER(certificate); leaf) {
        expected_leaf = std::move(*leaf);
      }
    }
    if (Status verified = verifyBrandingUpdated(
            client, params.host_url, params.cname, retries, delay_seconds,
            console.out, expected_leaf,
            Waiting{console.clock,
                    console.err_is_terminal ? &console.err : nullptr});
        !verified) {
      return verified;
    }
  } else {
    printDNSWarning(console.out, params.cname);
  }

  console.out << "Certificate successfully set for tenant: " << params.tenant_id
              << "\n"
              << std::flush;
  return {};
}

Result<Request> certificateRequest(const setCertParams& params,
                                   std::string_view token,
                                   const std::string& certificate,
                                   const SecretString& key) {
  return NewAuthorizedRequest(params.host_url + kCertificatesPath, token,
                              "POST",
                              ToJSON(SetCertificateAndKeyBody{
                                  .Certificate = certificate,
                                  .Key = key,
                                  .TenantID = params.tenant_id,
                                  .Cname = params.cname,
                                  .UseLetsencrypt = params.use_letsencrypt,
                              }));
}

Status setCertificateAndKey(HTTPClient& client, const setCertParams& params,
                            std::string_view token,
                            const std::string& certificate,
                            const SecretString& key, std::ostream& out) {
  Result<Request> request = certificateRequest(params, token, certificate, key);
  RequestOutcome outcome =
      request ? ClassifyAnswer(client.Do(*request), out)
              : RequestOutcome{0, Fail(std::move(request.error()))};
  if (!outcome.result) {
    return Wrap(kSetCertificateFailed, outcome.result.error());
  }
  return {};
}

}  // namespace ossimar
