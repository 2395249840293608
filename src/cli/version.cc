#include "cli/version.h"

#include <curl/curl.h>

namespace ossimar {

bool IsVersionRequest(std::string_view arg) {
  return arg == "--version" || arg == "-version";
}

std::string VersionLine() {
  // Asked at run time: the shared libcurl (and its TLS library) on the
  // user's system may be newer than the one the program was built with.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string line = "ossimar " OSSIMAR_VERSION " (libcurl ";
  line += info->version;
  line += ", ";
  line += info->ssl_version != nullptr ? info->ssl_version : "no TLS";
  line += ")";
  return line;
}

}  // namespace ossimar
