#pragma once

#include <cstddef>
#include <vector>

#include "dns/resolver.h"
#include "util/error.h"

namespace ossimar {

/// Reads the answer section of the DNS message `message` (`size` bytes,
/// header included): its A, AAAA, CNAME, SOA and CAA records of class IN,
/// in order; records of other types and classes are left out. Fails when
/// the message is cut short or a record or name in it is malformed.
Result<std::vector<DnsRecord>> ParseAnswerSection(const unsigned char* message,
                                                  std::size_t size);

}  // namespace ossimar
