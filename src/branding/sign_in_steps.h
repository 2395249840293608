#pragma once

#include <string>

#include "client/http_client.h"
#include "input/console.h"
#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// Prompts for the password and signs in at `server_url`. On success
/// `token` holds the bearer token.
Status promptAndSignIn(HTTPClient& client, const std::string& server_url,
                       const std::string& user, const Console& console,
                       SecretString& token);

}  // namespace ossimar
