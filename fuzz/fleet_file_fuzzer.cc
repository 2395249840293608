// Reads any text as a fleet file. A fleet that comes back must keep every
// promise its callers rely on before they send anything; a failure must be
// one message that points at a place in the file. Reading the same text
// twice gives the same answer, and reading it a tenant at a time the same
// answer as reading it as one document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "fleet/fleet_file.h"
#include "names/hostname.h"
#include "names/uuid.h"

namespace ossimar::fuzz {
namespace {

constexpr char kPath[] = "ops/fleet.toml";

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "ops/fleet.toml:LINE:COLUMN: " and a message after it.
bool IsPlacedMessage(std::string_view message) {
  const std::string prefix = std::string(kPath) + ":";
  if (!message.starts_with(prefix)) return false;
  message.remove_prefix(prefix.size());
  for (int part = 0; part < 2; ++part) {
    std::size_t digits = 0;
    while (digits < message.size() && message[digits] >= '0' &&
           message[digits] <= '9') {
      ++digits;
    }
    if (digits == 0 || message[0] == '0' || digits == message.size() ||
        message[digits] != ':') {
      return false;
    }
    message.remove_prefix(digits + 1);
  }
  return message.size() > 1 && message[0] == ' ' && message[1] != ' ';
}

std::string Shown(const std::optional<ExpiryThreshold>& threshold) {
  if (!threshold) return "default";
  return (threshold->before ? std::to_string(threshold->before->count())
                            : "-") +
         "/" + (threshold->share ? std::to_string(*threshold->share) : "-");
}

std::string Shown(const Fleet& fleet) {
  std::string text = fleet.user + "\n" + fleet.host_url + "\n" +
                     Shown(fleet.warn_before) + " " +
                     Shown(fleet.error_before) + " " + fleet.audit_log + "\n";
  for (const FleetTenant& tenant : fleet.tenants) {
    text += std::to_string(tenant.line) + " " + tenant.id + " " + tenant.cname +
            " " + tenant.cert + " " + tenant.key + " " +
            (tenant.letsencrypt ? "1" : "0") + "\n";
  }
  return text;
}

std::string Answer(const Result<Fleet>& fleet) {
  return fleet ? Shown(*fleet) : "error: " + fleet.error().message();
}

void CheckFleet(std::string_view input) {
  const Result<Fleet> fleet = ParseFleet(input, kPath);
  FUZZ_CHECK(Answer(ParseFleet(input, kPath)) == Answer(fleet), input,
             Answer(fleet));
  FUZZ_CHECK(Answer(ParseFleetAsOneDocument(input, kPath)) == Answer(fleet),
             input, Answer(fleet));
  if (!fleet) {
    FUZZ_CHECK(IsPlacedMessage(fleet.error().message()), input,
               fleet.error().message());
    return;
  }
  FUZZ_CHECK(!fleet->user.empty(), input);
  std::set<std::string> cnames;
  std::set<std::string> tenants;
  int last_line = 1;
  for (const FleetTenant& tenant : fleet->tenants) {
    FUZZ_CHECK(IsValidUUID(tenant.id), input, tenant.id);
    FUZZ_CHECK(tenants.insert(UUIDValue(tenant.id)).second, input, tenant.id);
    FUZZ_CHECK(IsValidHostname(tenant.cname), input, tenant.cname);
    FUZZ_CHECK(cnames.insert(Lower(tenant.cname)).second, input, tenant.cname);
    FUZZ_CHECK(tenant.line >= last_line, input, std::to_string(tenant.line));
    last_line = tenant.line;
    if (tenant.letsencrypt) {
      FUZZ_CHECK(tenant.cert.empty() && tenant.key.empty(), input,
                 tenant.cert + " " + tenant.key);
    } else {
      // Beside the fleet file, or absolute; never the folder itself.
      for (const std::string& file : {tenant.cert, tenant.key}) {
        FUZZ_CHECK((file.starts_with("ops/") && file.size() > 4) ||
                       file.starts_with("/"),
                   input, file);
      }
    }
  }
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  ossimar::fuzz::CheckFleet(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
