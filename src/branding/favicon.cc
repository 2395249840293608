#include <optional>
#include <ostream>

#include "branding/operations.h"
#include "branding/sign_in_steps.h"
#include "input/files.h"
#include "service/records.h"
#include "service/request.h"
#include "service/sign_in.h"
#include "util/file_system.h"

namespace ossimar {

Status uploadFavicon(HTTPClient& client, const std::string& icon_file,
                     const std::string& cname, const std::string& host_url,
                     const std::string& user, const Console& console) {
  Result<std::string> server_url =
      getHostURLBasedOnLogin(client, host_url, user);
  if (!server_url) return Fail(server_url.error());

  SecretString token;
  if (Status signed_in =
          promptAndSignIn(client, *server_url, user, console, token);
      !signed_in) {
    return signed_in;
  }

  // Icons can be large: the icon is read into the body, allocated once at
  // its final size, where its Base64 replaces it; the body is moved, not
  // copied, into the request. A file that is not what its size said (it
  // changed meanwhile, it is no regular file, it cannot be read) is read
  // as any file is, and fails with the same words.
  SecretString body;
  {
    FileSystem& file_system = RealFileSystem();
    Result<FileInfo> info = file_system.Stat(icon_file);
    std::optional<SecretString> built;
    if (info && info->exists && info->regular &&
        info->size < body.max_size() / 2) {
      const auto size = static_cast<std::size_t>(info->size);
      built = FaviconRequestJSONReading(size, cname, [&](char* icon) {
        Result<bool> read = file_system.ReadFileInto(icon_file, icon, size);
        return read && *read;
      });
    }
    if (built) {
      body = std::move(*built);
    } else {
      Result<std::string> icon = getFileData(icon_file);
      if (!icon) return Wrap("failed to get favicon data", icon.error());
      body = FaviconRequestJSON(*icon, cname);
    }
  }
  RequestOutcome outcome =
      makeRequest(client, *server_url + "/api/branding/v1/favicon",
                  token, "POST", std::move(body), console.out);
  if (!outcome.result) {
    return Wrap("failed to upload favicon", outcome.result.error());
  }

  console.out << std::flush;
  console.err << outcome.status_code << "\n" << std::flush;
  return {};
}

}  // namespace ossimar
