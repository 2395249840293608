#include "service/records.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <exception>
#include <ios>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/secret.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ossimar {

namespace {

// ---- Writing ----

constexpr char kLowerHex[] = "0123456789abcdef";

// Appends `text` as a JSON string. Besides what JSON requires, "<", ">"
// and "&" are escaped so the body is safe inside HTML, U+2028 and U+2029
// so it is safe inside script, and each byte that is not valid UTF-8
// becomes U+FFFD.
bool NeedsWork(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' ||
         c == '>' || c == '&';
}

void AppendString(SecretString& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    // Runs that are written as they are go in one piece.
    std::size_t run_end = at;
    while (run_end < text.size() &&
           !NeedsWork(static_cast<unsigned char>(text[run_end]))) {
      ++run_end;
    }
    out.append(text.substr(at, run_end - at));
    at = run_end;
    if (at == text.size()) break;

    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0x0f];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kLowerHex[c >> 4];
            out += kLowerHex[c & 0x0f];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++at;
      continue;
    }
    const DecodedRune rune = DecodeRune(text, at);
    if (rune.code_point < 0) {
      out += "\\ufffd";
    } else if (rune.code_point == 0x2028 || rune.code_point == 0x2029) {
      out += rune.code_point == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(at, rune.width));
    }
    at += rune.width;
  }
  out += '"';
}

// Writes one compact object with its keys in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t size_hint) {
    out_.reserve(size_hint);
    out_ += '{';
  }
  ObjectWriter& Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendString(out_, value);
    return *this;
  }
  // A text of `size` characters that need no escapes, which `write` puts
  // in place.
  template <class Write>
  ObjectWriter& PlainText(std::string_view key, std::size_t size,
                          Write write) {
    Key(key);
    out_ += '"';
    const std::size_t at = out_.size();
    out_.resize(at + size);
    write(out_.data() + at);
    out_ += '"';
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  SecretString Finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  SecretString out_;
};

// ---- Reading ----

struct Field {
  std::string_view key;  // lower case, as on the wire
  std::string* target = nullptr;
  SecretString* secret_target = nullptr;  // instead of `target`
};

// Folds a key for comparison with a field key. Letters compare by their
// upper-case form, so besides ASCII letters the dotless "ı" (U+0131) matches
// "i" and the long "ſ" (U+017F) matches "s"; no other character folds to an
// ASCII letter. Returns nullopt for keys that cannot match any field.
std::optional<std::string> FoldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t at = 0; at < key.size();) {
    const auto c = static_cast<unsigned char>(key[at]);
    if (c < 0x80) {
      folded += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++at;
    } else if (key.substr(at, 2) == "\xc4\xb1") {
      folded += 'I';
      at += 2;
    } else if (key.substr(at, 2) == "\xc5\xbf") {
      folded += 'S';
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  return folded;
}

// Answers may carry the token. Every text the JSON library keeps of them,
// the lexer's buffer and each string value, is a SecretString, and the raw
// characters of the token being read (kept for error messages) are
// WipedBytes: their storage is zeroed whenever it is released.
using SecretJson =
    nlohmann::basic_json<std::map, std::vector, SecretString, bool,
                         std::int64_t, std::uint64_t, double>;

// One byte of input that zeroes itself when destroyed; the lexer's vector
// of raw characters destroys every element it drops, when it is cleared
// for the next token, when it grows and when it goes.
class WipedByte {
 public:
  WipedByte() = default;
  explicit WipedByte(char c) : value_(c) {}
  WipedByte(const WipedByte&) = default;
  WipedByte& operator=(const WipedByte&) = default;
  ~WipedByte() { *static_cast<volatile char*>(&value_) = 0; }

  explicit operator char() const { return value_; }
  explicit operator unsigned char() const {
    return static_cast<unsigned char>(value_);
  }
  friend bool operator==(WipedByte a, WipedByte b) {
    return a.value_ == b.value_;
  }

 private:
  char value_ = 0;
};

// Reads the bytes of a text as WipedBytes, without copying the text.
class WipedByteReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = WipedByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const WipedByte*;
  using reference = WipedByte;

  WipedByteReader() = default;
  explicit WipedByteReader(const char* at) : at_(at) {}
  WipedByte operator*() const { return WipedByte(*at_); }
  WipedByteReader& operator++() {
    ++at_;
    return *this;
  }
  WipedByteReader operator++(int) {
    WipedByteReader before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(WipedByteReader a, WipedByteReader b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
};

}  // namespace
}  // namespace ossimar

// What the JSON lexer asks of a character type, for WipedByte: it behaves
// as char does.
template <>
struct std::char_traits<ossimar::WipedByte> {
  using char_type = ossimar::WipedByte;
  using int_type = int;
  using off_type = std::streamoff;
  using pos_type = std::streampos;
  using state_type = std::mbstate_t;

  static int_type to_int_type(char_type c) noexcept {
    return static_cast<unsigned char>(c);
  }
  static char_type to_char_type(int_type c) noexcept {
    return char_type(static_cast<char>(c));
  }
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept {
    return c == eof() ? 0 : c;
  }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept {
    return a == b;
  }
  static bool eq(char_type a, char_type b) noexcept { return a == b; }
  static bool lt(char_type a, char_type b) noexcept {
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  }
  static void assign(char_type& to, const char_type& from) noexcept {
    to = from;
  }
  static char_type* assign(char_type* to, std::size_t count,
                           char_type c) noexcept {
    for (std::size_t i = 0; i < count; ++i) to[i] = c;
    return to;
  }
  static int compare(const char_type* a, const char_type* b,
                     std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (lt(a[i], b[i])) return -1;
      if (lt(b[i], a[i])) return 1;
    }
    return 0;
  }
  static std::size_t length(const char_type* text) noexcept {
    std::size_t size = 0;
    while (!eq(text[size], char_type())) ++size;
    return size;
  }
  static const char_type* find(const char_type* text, std::size_t count,
                               const char_type& c) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (eq(text[i], c)) return text + i;
    }
    return nullptr;
  }
  static char_type* move(char_type* to, const char_type* from,
                         std::size_t count) noexcept {
    if (to < from) {
      for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
    } else {
      for (std::size_t i = count; i > 0; --i) to[i - 1] = from[i - 1];
    }
    return to;
  }
  static char_type* copy(char_type* to, const char_type* from,
                         std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
    return to;
  }
};

namespace ossimar {
namespace {

// Reads one JSON value into flat text fields. Records the first type error
// but keeps reading, so that a syntax error later in the value wins, as it
// would for a reader that checks the whole value first.
class RecordReader : public nlohmann::json_sax<SecretJson> {
 public:
  explicit RecordReader(std::span<const Field> fields) : fields_(fields) {}

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool) override { return Scalar(nullptr, "boolean"); }
  bool number_integer(number_integer_t) override {
    return Scalar(nullptr, "number");
  }
  bool number_unsigned(number_unsigned_t) override {
    return Scalar(nullptr, "number");
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(nullptr, "number");
  }
  bool string(string_t& value) override { return Scalar(&value, "string"); }
  bool binary(binary_t&) override { return Scalar(nullptr, "binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 1) NoteWrongType("object");
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) pending_ = Lookup(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) NoteTopLevel("array");
    if (depth_ == 1) NoteWrongType("array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string_view text = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (text.starts_with("[json.exception.")) {
      const auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    syntax_error_ = std::string(text);
    return false;
  }

  const std::optional<std::string>& syntax_error() const {
    return syntax_error_;
  }
  const std::optional<std::string>& type_error() const { return type_error_; }

 private:
  bool Scalar(string_t* text, const char* kind) {
    if (depth_ == 0) {
      // A top-level null leaves the record as it is.
      if (std::string_view(kind) != "null") NoteTopLevel(kind);
      return true;
    }
    if (depth_ != 1 || pending_ == nullptr) return true;
    const Field* field = pending_;
    pending_ = nullptr;
    if (text != nullptr && field->secret_target != nullptr) {
      *field->secret_target = std::move(*text);
    } else if (text != nullptr) {
      field->target->assign(text->data(), text->size());
    } else if (std::string_view(kind) != "null") {
      NoteWrongTypeFor(*field, kind);
    }
    return true;
  }

  void NoteTopLevel(std::string_view kind) {
    if (!type_error_) {
      type_error_ = "json: cannot read " + std::string(kind) + " as an object";
    }
  }

  void NoteWrongType(std::string_view kind) {
    if (pending_ == nullptr) return;
    const Field* field = pending_;
    pending_ = nullptr;
    NoteWrongTypeFor(*field, kind);
  }

  void NoteWrongTypeFor(const Field& field, std::string_view kind) {
    if (!type_error_) {
      type_error_ = "json: cannot read " + std::string(kind) +
                    " as text for key \"" + std::string(field.key) + "\"";
    }
  }

  const Field* Lookup(std::string_view name) const {
    const std::optional<std::string> folded = FoldKey(name);
    if (!folded) return nullptr;
    for (const Field& field : fields_) {
      if (FoldKey(field.key) == folded) return &field;
    }
    return nullptr;
  }

  std::span<const Field> fields_;
  int depth_ = 0;
  const Field* pending_ = nullptr;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Replaces each byte that is not valid UTF-8 with U+FFFD, which is how the
// service's own texts are read when they carry such bytes.
template <class String = std::string>
String ReplaceInvalidUTF8(std::string_view body) {
  String valid;
  valid.reserve(body.size() + 8);
  for (std::size_t at = 0; at < body.size();) {
    at += AppendRuneOrReplacement(valid, body, at);
  }
  return valid;
}

bool IsValidUTF8(std::string_view body) {
  for (std::size_t at = 0; at < body.size();) {
    const DecodedRune rune = DecodeRune(body, at);
    if (rune.code_point < 0) return false;
    at += rune.width;
  }
  return true;
}

// The reader's message without the text it quotes ("; last read: '…'"),
// which in an answer that carries a token may be a piece of that token.
std::string WithoutQuotedInput(std::string message) {
  constexpr std::string_view kQuote = "; last read: '";
  const std::size_t start = message.find(kQuote);
  if (start == std::string::npos) return message;
  constexpr std::string_view kExpected = "'; expected ";
  const std::size_t end = message.rfind(kExpected);
  const std::string rest =
      end != std::string::npos && end > start ? message.substr(end + 1) : "";
  message.erase(start);
  return message + rest;
}

bool HoldsSecret(std::span<const Field> fields) {
  for (const Field& field : fields) {
    if (field.secret_target != nullptr) return true;
  }
  return false;
}

Status DecodeRecord(std::string_view body, std::span<const Field> fields) {
  std::size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  if (start == body.size()) return Fail("unexpected end of JSON input");
  // The library would skip a byte order mark; it is not JSON.
  if (body.substr(start).starts_with("\xef\xbb\xbf")) {
    return Fail("json: byte order mark before the value");
  }
  // The copy may hold a token.
  SecretString repaired;
  if (!IsValidUTF8(body)) {
    repaired = ReplaceInvalidUTF8<SecretString>(body);
    body = repaired;
  }
  // The library takes 0xEF as the first byte of a byte order mark; a
  // leading space makes it read such a byte (a U+FFFD from the repair, say)
  // as the bad value it is.
  if (body.starts_with('\xef')) {
    SecretString spaced;
    spaced.reserve(body.size() + 1);
    spaced += ' ';
    spaced.append(body);
    repaired = std::move(spaced);
    body = repaired;
  }
  RecordReader reader(fields);
  try {
    // strict=false: stop after the first value; what follows is ignored.
    // The JSON parser itself, as the library's sax_parse uses it: that
    // function also instantiates the library's binary readers, which do
    // not compile with a string type of our own in this version.
    auto input = nlohmann::detail::input_adapter(
        WipedByteReader(body.data()),
        WipedByteReader(body.data() + body.size()));
    nlohmann::detail::parser<SecretJson, decltype(input)>(
        std::move(input), nullptr, /*allow_exceptions_=*/true,
        /*skip_comments=*/false)
        .sax_parse(&reader, /*strict=*/false);
  } catch (const std::exception& error) {
    return Fail(std::string("json: ") + error.what());
  }
  // The library quotes what it read, which may end inside a character.
  if (reader.syntax_error()) {
    if (HoldsSecret(fields)) {
      return Fail(WithoutQuotedInput(*reader.syntax_error()));
    }
    return Fail(ReplaceInvalidUTF8(*reader.syntax_error()));
  }
  if (reader.type_error()) return Fail(*reader.type_error());
  return {};
}

}  // namespace

SecretString ToJSON(const SetCertificateAndKeyBody& body) {
  return ObjectWriter(body.Certificate.size() + body.Key.size() +
                      body.TenantID.size() + body.Cname.size() + 96)
      .Text("certificate", body.Certificate)
      .Text("key", body.Key)
      .Text("tenant_id", body.TenantID)
      .Text("cname", body.Cname)
      .Bool("use_letsencrypt", body.UseLetsencrypt)
      .Finish();
}

SecretString ToJSON(const faviconBody& body) {
  return ObjectWriter(body.Image.size() + body.Hostname.size() + 32)
      .Text("image", body.Image)
      .Text("hostname", body.Hostname)
      .Finish();
}

SecretString FaviconRequestJSON(std::string_view icon,
                                std::string_view hostname) {
  // The Base64 alphabet needs no escapes; an escape makes a byte of the
  // host name at most six characters.
  const std::size_t image_size = Base64Size(icon.size());
  return ObjectWriter(image_size + 6 * hostname.size() + 32)
      .PlainText("image", image_size,
                 [&](char* out) { Base64EncodeTo(icon, out); })
      .Text("hostname", hostname)
      .Finish();
}

std::optional<SecretString> FaviconRequestJSONReading(
    std::size_t icon_size, std::string_view hostname,
    const std::function<bool(char* icon)>& read) {
  const std::size_t image_size = Base64Size(icon_size);
  bool got = false;
  SecretString body =
      ObjectWriter(image_size + 6 * hostname.size() + 32)
          .PlainText("image", image_size,
                     [&](char* out) {
                       got = read(out + image_size - icon_size);
                       if (got) Base64EncodeFromTail(out, icon_size);
                     })
          .Text("hostname", hostname)
          .Finish();
  if (!got) return std::nullopt;
  return body;
}

Result<LoginResponse> DecodeLoginResponse(std::string_view body) {
  LoginResponse record;
  const Field fields[] = {{"login", &record.Login},
                          {"server_url", &record.ServerURL}};
  if (Status status = DecodeRecord(body, fields); !status) {
    return Fail(status.error());
  }
  return record;
}

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  TokenResponse record;
  const Field fields[] = {{"id_token", nullptr, &record.IDtoken}};
  if (Status status = DecodeRecord(body, fields); !status) {
    return Fail(status.error());
  }
  return record;
}

Result<ErrorResponse> DecodeErrorResponse(std::string_view body) {
  ErrorResponse record;
  const Field fields[] = {{"domain", &record.Domain},
                          {"code", &record.Code},
                          {"message", &record.Message}};
  if (Status status = DecodeRecord(body, fields); !status) {
    return Fail(status.error());
  }
  return record;
}

std::string FormatFields(const ErrorResponse& record, OutsideText shown) {
  const auto show = [shown](const std::string& text) {
    return shown == OutsideText::kQuoted ? PlainOrQuoted(text) : text;
  };
  return "{Domain:" + show(record.Domain) + " Code:" + show(record.Code) +
         " Message:" + show(record.Message) + "}";
}

}  // namespace ossimar
