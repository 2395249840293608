#include "dns/answer_section.h"

#include <ares.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "util/text.h"

namespace ossimar {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kClassIN = 1;

std::uint16_t Read16(const unsigned char* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// Expands the (possibly compressed) name at `at`; `length` is what it
// takes in place. Names come back lower case and without the final dot.
Result<std::string> ReadName(const unsigned char* message, std::size_t size,
                             const unsigned char* at, std::size_t& length) {
  if (at >= message + size) return Fail("malformed DNS answer: cut short");
  char* expanded = nullptr;
  long encoded_length = 0;
  const int status = ares_expand_name(at, message, static_cast<int>(size),
                                      &expanded, &encoded_length);
  if (status != ARES_SUCCESS) {
    return Fail(std::string("malformed DNS answer: ") + ares_strerror(status));
  }
  std::string name(expanded);
  ares_free_string(expanded);
  name = LowerASCII(std::move(name));
  length = static_cast<std::size_t>(encoded_length);
  return name;
}

std::string Address(int family, const unsigned char* data) {
  char text[64] = {};
  if (ares_inet_ntop(family, data, text, sizeof(text)) == nullptr) return "";
  return text;
}

}  // namespace

Result<std::vector<DnsRecord>> ParseAnswerSection(const unsigned char* message,
                                                  std::size_t size) {
  // c-ares counts in int.
  if (size < kHeaderSize || size > INT_MAX) {
    return Fail("malformed DNS answer: no complete header");
  }
  const std::uint16_t questions = Read16(message + 4);
  const std::uint16_t answers = Read16(message + 6);
  const unsigned char* const end = message + size;
  const unsigned char* at = message + kHeaderSize;

  for (std::uint16_t i = 0; i < questions; ++i) {
    std::size_t length = 0;
    Result<std::string> name = ReadName(message, size, at, length);
    if (!name) return Fail(std::move(name).error());
    if (static_cast<std::size_t>(end - at) < length + 4) {
      return Fail("malformed DNS answer: question cut short");
    }
    at += length + 4;
  }

  std::vector<DnsRecord> records;
  for (std::uint16_t i = 0; i < answers; ++i) {
    std::size_t length = 0;
    Result<std::string> owner = ReadName(message, size, at, length);
    if (!owner) return Fail(std::move(owner).error());
    if (static_cast<std::size_t>(end - at) < length + 10) {
      return Fail("malformed DNS answer: record cut short");
    }
    at += length;
    const std::uint16_t type = Read16(at);
    const std::uint16_t record_class = Read16(at + 2);
    const std::uint16_t data_length = Read16(at + 8);
    at += 10;
    if (static_cast<std::size_t>(end - at) < data_length) {
      return Fail("malformed DNS answer: record data cut short");
    }
    const unsigned char* const data = at;
    at += data_length;
    if (record_class != kClassIN) continue;

    DnsRecord record;
    record.owner = std::move(*owner);
    switch (type) {
      case static_cast<std::uint16_t>(DnsType::kA):
      case static_cast<std::uint16_t>(DnsType::kAAAA): {
        const bool v4 = type == static_cast<std::uint16_t>(DnsType::kA);
        if (data_length != (v4 ? 4 : 16)) {
          return Fail("malformed DNS answer: address of the wrong length");
        }
        record.type = static_cast<DnsType>(type);
        record.value = Address(v4 ? AF_INET : AF_INET6, data);
        break;
      }
      case static_cast<std::uint16_t>(DnsType::kCNAME):
      case static_cast<std::uint16_t>(DnsType::kSOA): {
        std::size_t name_length = 0;
        Result<std::string> name = ReadName(message, size, data, name_length);
        if (!name) return Fail(std::move(name).error());
        if (name_length > data_length) {
          return Fail("malformed DNS answer: name runs past its record");
        }
        record.type = static_cast<DnsType>(type);
        record.value = std::move(*name);
        break;
      }
      case static_cast<std::uint16_t>(DnsType::kCAA): {
        if (data_length < 2 || data[1] == 0 ||
            static_cast<std::size_t>(data[1]) + 2 > data_length) {
          return Fail("malformed DNS answer: CAA record without a tag");
        }
        record.type = DnsType::kCAA;
        record.caa_flags = data[0];
        // Tags match without regard to case.
        record.caa_tag.assign(reinterpret_cast<const char*>(data + 2),
                              data[1]);
        record.caa_tag = LowerASCII(std::move(record.caa_tag));
        record.value.assign(reinterpret_cast<const char*>(data + 2 + data[1]),
                            data_length - 2 - data[1]);
        break;
      }
      default:
        continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace ossimar
