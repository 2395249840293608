#pragma once

#include <curl/curl.h>

#include <string>

namespace ossimar {

/// The value of the header `name` in the last answer that `handle`
/// received (the last one when repeated), or empty when there is none.
std::string ResponseHeader(CURL* handle, const char* name);

}  // namespace ossimar
