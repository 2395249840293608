#include "client/response_headers.h"

namespace ossimar {

std::string ResponseHeader(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  // -1: the last request, the one whose answer is kept, not an earlier
  // hop of the same transfer.
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) !=
      CURLHE_OK) {
    return "";
  }
  std::size_t amount = header->amount;
  if (amount > 1 &&
      curl_easy_header(handle, name, amount - 1, CURLH_HEADER, -1, &header) !=
          CURLHE_OK) {
    return "";
  }
  return header->value;
}

}  // namespace ossimar
