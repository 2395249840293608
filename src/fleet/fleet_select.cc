#include "fleet/fleet_select.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "names/domain_name.h"
#include "names/uuid.h"
#include "util/text.h"

namespace ossimar {
namespace {

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// DNS names compare without regard to ASCII letter case.
// The indexes of the tenants that `entry` names.
std::vector<std::size_t> Named(const Fleet& fleet, std::string_view entry) {
  std::vector<std::size_t> named;
  if (IsValidUUID(entry)) {
    const std::string value = UUIDValue(entry);
    for (std::size_t i = 0; i < fleet.tenants.size(); ++i) {
      const std::string& id = fleet.tenants[i].id;
      if (IsValidUUID(id) && UUIDValue(id) == value) named.push_back(i);
    }
    return named;
  }
  Result<std::string> cname = DomainNameAsASCII(entry);
  if (!cname) return named;
  for (std::size_t i = 0; i < fleet.tenants.size(); ++i) {
    if (EqualsIgnoringASCIICase(fleet.tenants[i].cname, *cname)) named.push_back(i);
  }
  return named;
}

}  // namespace

Status KeepOnly(Fleet& fleet, std::string_view list) {
  std::vector<bool> keep(fleet.tenants.size(), false);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry = TrimSpaces(list.substr(
        start, comma == std::string_view::npos ? list.npos : comma - start));
    if (entry.empty()) return Fail("-only: an entry is empty");
    const std::vector<std::size_t> named = Named(fleet, entry);
    if (named.empty()) {
      return Fail("-only: " + Quote(entry) +
                  " names no tenant of the fleet file");
    }
    for (std::size_t i : named) keep[i] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<FleetTenant> kept;
  for (std::size_t i = 0; i < fleet.tenants.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(fleet.tenants[i]));
  }
  fleet.tenants = std::move(kept);
  return {};
}

}  // namespace ossimar
