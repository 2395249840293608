// Writes both request records from texts taken from the input and checks
// the JSON: valid UTF-8, compact, none of the characters that must be
// escaped written raw, keys in wire order, and every text read back by
// nlohmann equal to the input text with each byte that is not UTF-8
// turned into U+FFFD.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "reference_utf8.h"
#include "service/records.h"

namespace ossimar::fuzz {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Control characters, "<", ">", "&", U+2028 and U+2029 may appear only as
// escapes, and nothing but the texts may hold white space.
void CheckRawText(std::string_view json, std::string_view input) {
  FUZZ_CHECK(IsUtf8(json), input, json);
  bool in_text = false;
  for (std::size_t at = 0; at < json.size(); ++at) {
    const char c = json[at];
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, input, json);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', input, json);
    if (in_text && c == '\\') {
      ++at;  // the escaped character
      continue;
    }
    if (c == '"') in_text = !in_text;
    if (!in_text) FUZZ_CHECK(c != ' ', input, json);
  }
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos, input, json);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos, input, json);
}

// Parses `json` and compares its keys, in order, and values with
// `expected`, where a text is compared after replacing bytes that are not
// UTF-8.
void CheckReadBack(
    const std::string& json, std::string_view input,
    const std::vector<std::pair<std::string, OrderedJson>>& expected) {
  CheckRawText(json, input);
  OrderedJson parsed;
  try {
    parsed = OrderedJson::parse(json);
  } catch (const std::exception& error) {
    Failed("the JSON parses", input, json + ": " + error.what());
  }
  FUZZ_CHECK(parsed.is_object(), input, json);
  FUZZ_CHECK(parsed.size() == expected.size(), input, json);
  std::size_t i = 0;
  for (const auto& [key, value] : parsed.items()) {
    FUZZ_CHECK(key == expected[i].first, input, json);
    FUZZ_CHECK(value == expected[i].second, input, key + " in " + json);
    ++i;
  }
}

}  // namespace
}  // namespace ossimar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace fuzz = ossimar::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider provider(data, size);
  const bool use_letsencrypt = provider.ConsumeBool();
  std::string texts[4];
  for (std::string& text : texts) {
    text = provider.ConsumeRandomLengthString(size);
  }
  texts[3] += provider.ConsumeRemainingBytesAsString();

  const auto as_read = [](std::string_view text) {
    return fuzz::OrderedJson(fuzz::WithReplacementChars(text));
  };
  fuzz::CheckReadBack(
      std::string(ossimar::ToJSON(ossimar::SetCertificateAndKeyBody{
          .Certificate = texts[0],
          .Key = ossimar::SecretString(texts[1]),
          .TenantID = texts[2],
          .Cname = texts[3],
          .UseLetsencrypt = use_letsencrypt,
      })),
      input,
      {{"certificate", as_read(texts[0])},
       {"key", as_read(texts[1])},
       {"tenant_id", as_read(texts[2])},
       {"cname", as_read(texts[3])},
       {"use_letsencrypt", fuzz::OrderedJson(use_letsencrypt)}});
  fuzz::CheckReadBack(
      std::string(ossimar::ToJSON(
          ossimar::faviconBody{.Image = texts[3], .Hostname = texts[0]})),
      input, {{"image", as_read(texts[3])}, {"hostname", as_read(texts[0])}});
  return 0;
}
