#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ossimar {

/// Escapes text for a URL query component: letters, digits and "-_.~"
/// stay, a space becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view text);

/// The length of QueryEscape(text).
std::size_t QueryEscapedSize(std::string_view text);
/// Writes QueryEscape(text) to `out`, which has room for it.
void QueryEscapeInto(char* out, std::string_view text);

/// Appends QueryEscape(text) to `out` with one allocation at most, so that
/// a secret text leaves no partial copies behind in a buffer that grew.
template <class String>
void AppendQueryEscaped(String& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + QueryEscapedSize(text));
  QueryEscapeInto(out.data() + at, text);
}

/// Double-quoted text with backslash escapes for quotes, backslashes and
/// characters that are not printable (the %q form of the messages).
std::string Quote(std::string_view text);

/// `text` as it stands when it is plain printable ASCII without quotes or
/// backslashes, else Quote(text): how a text from outside (a fleet file,
/// DNS, a certificate, the service) is shown, so that it cannot forge or
/// steer the line it is printed in, while ordinary names read as written.
std::string PlainOrQuoted(std::string_view text);

/// A file's path from outside (a fleet file, the command line) as
/// PlainOrQuoted shows a text, except that a backslash stays plain: it
/// separates a Windows path's folders, and a plain text holds no quote, so
/// it cannot be read as a quoted one.
std::string PlainOrQuotedPath(std::string_view path);

/// A certificate's name in its RFC 2253 line, whose backslashes and quotes
/// are the form's own escapes ("O=Example\\, Inc."), shown as PlainOrQuoted
/// shows a text: as it stands when it is printable ASCII, else quoted.
std::string PlainOrQuotedNameLine(std::string_view line);

/// How a command shows the service's words: byte for byte, as the
/// one-tenant commands print them, or each text through PlainOrQuoted.
enum class OutsideText { kAsSent, kQuoted };

/// A body of text from outside as one line of its own: `body` without the
/// one line end it may close with, as it stands when it is printable ASCII
/// (quotes and backslashes too, as in a JSON body), else quoted; then a
/// line end; nothing for an empty body. What follows can never be glued to
/// it.
std::string BodyLine(std::string_view body);

/// `c` in lower case when it is an ASCII capital; any other byte as it is
/// (names on the wire and in certificates fold only ASCII).
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with each ASCII capital in lower case.
std::string LowerASCII(std::string text);

/// Whether `a` and `b` are the same but for the case of ASCII letters.
bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b);

/// `parts` with `separator` between each two (empty parts at the start
/// add nothing).
std::string Joined(const std::vector<std::string>& parts,
                   std::string_view separator);

/// `text` without the spaces and tabs at either end.
std::string Trimmed(std::string_view text);

}  // namespace ossimar
