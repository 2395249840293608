// Reads the input as each of the three JSON answers. A reader must never
// crash or throw, and what it reports is compared with nlohmann's own
// reading of the first JSON value of the body (after each byte that is not
// UTF-8 has become U+FFFD):
// - a body that nlohmann cannot read, or whose first value is neither an
//   object nor null, or that starts with a byte order mark, is an error;
// - a body read without error is an object or null, and a field whose key
//   appears once, in lower case, with a text value holds that text.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "reference_utf8.h"
#include "service/records.h"

namespace ossimar::fuzz {
namespace {

using Json = nlohmann::json;

// The first JSON value of `body`, or nothing when it cannot be read.
std::optional<Json> FirstValue(const std::string& body) {
  std::istringstream stream(body);
  Json value;
  try {
    stream >> value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return value;
}

bool StartsWithByteOrderMark(std::string_view body) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos &&
         body.substr(start).starts_with("\xEF\xBB\xBF");
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Checks a read that succeeded. `fields` pairs each wire key with the
// field's value as read.
void CheckRead(
    std::string_view input, const std::optional<Json>& value,
    bool byte_order_mark,
    const std::vector<std::pair<std::string_view, std::string_view>>&
        fields) {
  FUZZ_CHECK(!byte_order_mark, input);
  FUZZ_CHECK(value.has_value(), input);
  FUZZ_CHECK(value->is_object() || value->is_null(), input, value->dump());
  if (value->is_null()) {
    for (const auto& [key, field] : fields) {
      FUZZ_CHECK(field.empty(), input, std::string(key));
    }
    return;
  }
  // Keys outside ASCII might fold to a field's key; leave those bodies to
  // the unit tests.
  for (const auto& [name, _] : value->items()) {
    if (!IsAscii(name)) return;
  }
  for (const auto& [key, field] : fields) {
    int matches = 0;
    for (const auto& [name, _] : value->items()) {
      if (EqualsIgnoringAsciiCase(name, key)) ++matches;
    }
    // A repeated key collapses in nlohmann's object, so only a key
    // written once in exactly the field's spelling is compared.
    const auto found = value->find(std::string(key));
    if (matches == 1 && found != value->end() && found->is_string()) {
      FUZZ_CHECK(field == found->get<std::string>(), input,
                 std::string(key) + ": " + std::string(field));
    }
  }
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace fuzz = ossimar::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = fuzz::WithReplacementChars(input);
  const bool byte_order_mark = fuzz::StartsWithByteOrderMark(repaired);
  const std::optional<nlohmann::json> value = fuzz::FirstValue(repaired);
  // An error is expected when nlohmann cannot read the body.
  const bool must_fail =
      byte_order_mark || !value || !(value->is_object() || value->is_null());

  try {
    const auto login = ossimar::DecodeLoginResponse(input);
    if (must_fail) FUZZ_CHECK(!login, input, "login");
    if (login) {
      fuzz::CheckRead(
          input, value, byte_order_mark,
          {{"login", login->Login}, {"server_url", login->ServerURL}});
    }
    const auto token = ossimar::DecodeTokenResponse(input);
    if (must_fail) FUZZ_CHECK(!token, input, "token");
    if (token) {
      fuzz::CheckRead(input, value, byte_order_mark,
                      {{"id_token", token->IDtoken}});
    }
    const auto error = ossimar::DecodeErrorResponse(input);
    if (must_fail) FUZZ_CHECK(!error, input, "error");
    if (error) {
      fuzz::CheckRead(input, value, byte_order_mark,
                      {{"domain", error->Domain},
                       {"code", error->Code},
                       {"message", error->Message}});
    }
    // A failed read carries a message.
    for (const ossimar::Error* failure :
         {login ? nullptr : &login.error(), token ? nullptr : &token.error(),
          error ? nullptr : &error.error()}) {
      if (failure != nullptr) FUZZ_CHECK(!failure->message().empty(), input);
    }
  } catch (const std::exception& thrown) {
    fuzz::Failed("a reader threw", input, thrown.what());
  } catch (...) {
    fuzz::Failed("a reader threw", input);
  }
  return 0;
}
