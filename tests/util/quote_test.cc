#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace ossimar {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Printable characters stay.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // é
      {"e\xcc\x81", "\"e\xcc\x81\""},      // combining mark
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xe3\x90\x80", "\"\xe3\x90\x80\""},  // U+3400, start of a range
      {"\xe4\xb6\xbf", "\"\xe4\xb6\xbf\""},  // U+4DBF, end of that range
      {"\xea\xb0\x80", "\"\xea\xb0\x80\""},  // U+AC00, Hangul syllable
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},  // U+20000
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
      {"\xc2\xa1\xc2\xac\xc2\xae", "\"\xc2\xa1\xc2\xac\xc2\xae\""},
      // Other spaces, format and control characters, private use and
      // unassigned code points.
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xed\x9e\xa4", R"("\ud7a4")"},          // just past the Hangul range
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // plane 15
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"a\xc2\xa0\xff\n\"", R"("a\u00a0\xff\n\"")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Quote(c.input), c.expected);
  }
}

// Ordinary names read as written; anything else a terminal could act on,
// or a quote that would make the plain form ambiguous, is quoted.
TEST(QuoteTest, PlainOrQuotedQuotesAllButPrintableASCII) {
  const QuoteCase cases[] = {
      {"", ""},
      {"portal.example", "portal.example"},
      {"11111111-2222-3333-4444-555555555555",
       "11111111-2222-3333-4444-555555555555"},
      {"/srv/certs/fleet one/cert.pem", "/srv/certs/fleet one/cert.pem"},
      {"~!#$%&'()*+,-./:;<=>?@[]^_`{|}", "~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\certs)", R"("C:\\certs")"},
      {"x\x1b]2;pwned\a", R"("x\x1b]2;pwned\a")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"del\x7f", R"("del\x7f")"},
      {"b\xc3\xbc"
       "cher.example",
       "\"b\xc3\xbc"
       "cher.example\""},
      {"\xc2\x9b"
       "2J",
       R"("\u009b2J")"},
      {"\xe2\x80\xae"
       "txt",
       R"("\u202etxt")"},
      {"\xff", R"("\xff")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(PlainOrQuoted(c.input), c.expected);
  }
}

// A path's backslashes separate Windows folders and stay plain; a quote,
// and whatever a terminal could act on, still make it quoted.
TEST(QuoteTest, PlainOrQuotedPathKeepsBackslashesPlain) {
  const QuoteCase cases[] = {
      {R"(C:\Users\admin\certs\fullchain.pem)",
       R"(C:\Users\admin\certs\fullchain.pem)"},
      {"/etc/ossimar/certs/portal one.pem", "/etc/ossimar/certs/portal one.pem"},
      {R"(C:\certs\"quoted".pem)", R"("C:\\certs\\\"quoted\".pem")"},
      {"C:\\certs\\x\x1b[2J.pem", R"("C:\\certs\\x\x1b[2J.pem")"},
      {"/srv/b\xc3\xbc"
       "cher.pem",
       "\"/srv/b\xc3\xbc"
       "cher.pem\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(PlainOrQuotedPath(c.input), c.expected);
  }
}

// A certificate's name line escapes quotes and backslashes itself: only
// what lies beyond printable ASCII makes it quoted.
TEST(QuoteTest, PlainOrQuotedNameLineQuotesOnlyBeyondPrintableASCII) {
  const QuoteCase cases[] = {
      {"CN=portal.example", "CN=portal.example"},
      {R"(CN=portal.example,O=Example\, Inc.,C=US)",
       R"(CN=portal.example,O=Example\, Inc.,C=US)"},
      {R"(CN=\"quoted\")", R"(CN=\"quoted\")"},
      {"CN=b\xc3\xbc"
       "cher.example",
       "\"CN=b\xc3\xbc"
       "cher.example\""},
      {"CN=\xe2\x80\xae"
       "txt",
       R"("CN=\u202etxt")"},
      {"CN=a\\,\xc2\x85", R"("CN=a\\,\u0085")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(PlainOrQuotedNameLine(c.input), c.expected);
  }
}

// A service's body becomes exactly one line, whatever it ends with.
TEST(QuoteTest, BodyLineIsOneLineOfItsOwn) {
  const QuoteCase cases[] = {
      {"", ""},
      {"busy", "busy\n"},
      {"busy\n", "busy\n"},
      {"busy\n\n", "\"busy\\n\"\n"},
      {"busy\r\n", "\"busy\\r\"\n"},
      {"<html>\n<h1>Bad Gateway</h1>\n</html>\n",
       "\"<html>\\n<h1>Bad Gateway</h1>\\n</html>\"\n"},
      {"\x1b[2Jgone", "\"\\x1b[2Jgone\"\n"},
      // Printable ASCII reads as sent, JSON's quotes and escapes with it.
      {R"({"error": "invalid_grant", "error_description": "bad \"x\""})",
       R"({"error": "invalid_grant", "error_description": "bad \"x\""})"
       "\n"},
      {"{\"error\": \"busy\"}\n", "{\"error\": \"busy\"}\n"},
      {"{\"error\": \"b\xc3\xbcsy\"}\n",
       "\"{\\\"error\\\": \\\"b\xc3\xbcsy\\\"}\"\n"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BodyLine(c.input), c.expected);
  }
}

}  // namespace
}  // namespace ossimar
