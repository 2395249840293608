#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"
#include "util/text.h"

namespace ossimar {

/// The entry host's answer to data-centre discovery.
struct LoginResponse {
  std::string Login;
  std::string ServerURL;
};

/// The token endpoint's answer.
struct TokenResponse {
  SecretString IDtoken;
};

/// The answer of a branding endpoint that refused a request.
struct ErrorResponse {
  std::string Domain;
  std::string Code;
  std::string Message;
};

/// The request that installs a certificate and key, or asks for a
/// Let's Encrypt certificate.
struct SetCertificateAndKeyBody {
  std::string Certificate;
  SecretString Key;
  std::string TenantID;
  std::string Cname;
  bool UseLetsencrypt = false;
};

/// The favicon upload request.
struct faviconBody {
  std::string Image;  // Base64 of the icon file
  std::string Hostname;
};

/// Compact JSON with the keys in wire order; a request body, which may
/// carry a private key.
SecretString ToJSON(const SetCertificateAndKeyBody& body);
SecretString ToJSON(const faviconBody& body);

/// The favicon upload request for the icon's bytes: what ToJSON gives for
/// a faviconBody holding their Base64, with the Base64 written straight
/// into a body allocated once at its final size.
SecretString FaviconRequestJSON(std::string_view icon,
                                std::string_view hostname);

/// The same for an icon of `icon_size` bytes that `read` puts at the
/// place it is given, inside the body, where its Base64 then replaces it:
/// the icon is never held beside its Base64. Nothing when `read` fails.
std::optional<SecretString> FaviconRequestJSONReading(
    std::size_t icon_size, std::string_view hostname,
    const std::function<bool(char* icon)>& read);

/// Readers of the first JSON value in `body`; what follows it is ignored,
/// keys match without regard to letter case, missing or null keys leave a
/// field empty, and a wrong type or a body that is not JSON is an error.
Result<LoginResponse> DecodeLoginResponse(std::string_view body);
Result<TokenResponse> DecodeTokenResponse(std::string_view body);
Result<ErrorResponse> DecodeErrorResponse(std::string_view body);

/// The record with its field names: "{Domain:d Code:c Message:m}".
std::string FormatFields(const ErrorResponse& record,
                         OutsideText shown = OutsideText::kAsSent);

}  // namespace ossimar
