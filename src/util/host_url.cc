#include "util/host_url.h"

namespace ossimar {

const char kDefaultHostURL[] = OSSIMAR_DEFAULT_HOST_URL;

std::string TrimOneSlash(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace ossimar
