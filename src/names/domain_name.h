#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ossimar {

/// A branded domain as a user may write it, in the form DNS, certificates
/// and the service hold it: a name with characters beyond ASCII becomes its
/// A-labels ("bücher.example" gives "xn--bcher-kva.example") by the same
/// IDNA conversion `check` uses, and one final dot (the DNS root) is
/// dropped. An ASCII name keeps its letter case. Fails with the
/// conversion's reason when a name beyond ASCII has no A-label form. The
/// result is not checked to be a host name.
Result<std::string> DomainNameAsASCII(std::string_view written);

/// Whether `text` holds a byte beyond ASCII.
bool HasNonASCII(std::string_view text);

}  // namespace ossimar
