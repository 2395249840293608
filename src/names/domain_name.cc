#include "names/domain_name.h"

#include <algorithm>
#include <utility>

#include "names/idna.h"

namespace ossimar {

bool HasNonASCII(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

Result<std::string> DomainNameAsASCII(std::string_view written) {
  std::string name(written);
  if (HasNonASCII(written)) {
    // The conversion also maps other full stops ("。") to dots, so the
    // final dot is looked for in what it gives.
    Result<std::string> labels = ToALabels(written);
    if (!labels) return Fail(std::move(labels.error()));
    name = std::move(*labels);
  }
  if (name.ends_with('.')) name.pop_back();
  return name;
}

}  // namespace ossimar
