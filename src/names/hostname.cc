#include "names/hostname.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "names/domain_name.h"

namespace ossimar {
namespace {

// RE2 matches in linear time without recursion, so an absurdly long name
// is answered like any other.
const RE2& cnamePattern() {
  static const RE2 pattern(
      R"(^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*)"
      R"(([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])$)");
  if (!pattern.ok()) {
    // A broken pattern would reject every name: a fault of the build, not
    // of the input, so it stops the program rather than mislead the user.
    std::fprintf(stderr, "internal error: host name pattern: %s\n",
                 pattern.error().c_str());
    std::abort();
  }
  return pattern;
}

// Compiled before main runs, so that a broken pattern shows at once.
[[maybe_unused]] const RE2& kCompiledAtStart = cnamePattern();

}  // namespace

bool IsValidHostname(std::string_view name) {
  return RE2::FullMatch(name, cnamePattern());
}

std::string InvalidHostnameMessage(std::string_view name) {
  std::string message = "provided cname is not a valid hostname";
  if (HasNonASCII(name)) {
    if (Result<std::string> ascii = DomainNameAsASCII(name);
        ascii && IsValidHostname(*ascii)) {
      message += ": use its A-label " + *ascii;
    }
  }
  return message;
}

}  // namespace ossimar
