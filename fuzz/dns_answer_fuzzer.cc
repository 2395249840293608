// Reads arbitrary bytes as a DNS answer: never a crash or an overread, and
// what comes back keeps the parser's promises (asked-for types only, names
// lower case, CAA records with a tag).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "dns/answer_section.h"

namespace ossimar::fuzz {
namespace {

bool KnownType(DnsType type) {
  return type == DnsType::kA || type == DnsType::kAAAA ||
         type == DnsType::kCNAME || type == DnsType::kSOA ||
         type == DnsType::kCAA;
}

bool NoUpperCase(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using ossimar::DnsType;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto records = ossimar::ParseAnswerSection(data, size);
  if (!records) return 0;
  for (const ossimar::DnsRecord& r : *records) {
    FUZZ_CHECK(ossimar::fuzz::KnownType(r.type), input);
    FUZZ_CHECK(ossimar::fuzz::NoUpperCase(r.owner), input, r.owner);
    if (r.type == DnsType::kCNAME) {
      FUZZ_CHECK(ossimar::fuzz::NoUpperCase(r.value), input, r.value);
    }
    if (r.type == DnsType::kCAA) {
      FUZZ_CHECK(!r.caa_tag.empty(), input);
      FUZZ_CHECK(ossimar::fuzz::NoUpperCase(r.caa_tag), input, r.caa_tag);
    }
  }
  return 0;
}
