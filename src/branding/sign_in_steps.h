#pragma once

#include <string>

#include "client/http_client.h"
#include "input/console.h"
#include "util/error.h"
#include "util/secret.h"

namespace ossimar {

/// The password: from the environment when it names one, else typed at
/// the prompt.
Result<SecretString> TakePassword(const Console& console);

/// Prompts for the password and signs in at `server_url`. On success
/// `token` holds the bearer token.
Status promptAndSignIn(HTTPClient& client, const std::string& server_url,
                       const std::string& user, const Console& console,
                       SecretString& token);

}  // namespace ossimar
