#include "service/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "util/base64.h"

namespace ossimar {
namespace {

struct WriteCase {
  std::string text;
  std::string written;  // the JSON string, quotes included
};

// Every text field goes through the same escaping; the hostname of the
// favicon body is the smallest place to see it.
TEST(ToJSONTest, EscapesTextLikeTheService) {
  const WriteCase cases[] = {
      {"", R"("")"},
      {"plain.example.com", R"("plain.example.com")"},
      {R"(quote " backslash \ slash /)", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6),
       R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"\xc2\xa0\xe2\x80\xa7", "\"\xc2\xa0\xe2\x80\xa7\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},  // truncated emoji
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong NUL
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(ToJSON(faviconBody{"", c.text}),
              R"({"image":"","hostname":)" + c.written + "}");
  }
}

TEST(ToJSONTest, CertificateBodyKeysInOrderAndAlwaysPresent) {
  EXPECT_EQ(ToJSON(SetCertificateAndKeyBody{}),
            R"({"certificate":"","key":"","tenant_id":"","cname":"",)"
            R"("use_letsencrypt":false})");
  EXPECT_EQ(
      ToJSON(SetCertificateAndKeyBody{
          "-----BEGIN CERTIFICATE-----\nMIIB+/A=\n-----END CERTIFICATE-----\n",
          "-----BEGIN PRIVATE KEY-----\r\nAB&C\r\n-----END PRIVATE KEY-----",
          "{123e4567-e89b-12d3-a456-426614174000}", "backup.example.com",
          true}),
      R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIB+/A=\n)"
      R"(-----END CERTIFICATE-----\n",)"
      R"("key":"-----BEGIN PRIVATE KEY-----\r\nAB\u0026C\r\n)"
      R"(-----END PRIVATE KEY-----",)"
      R"("tenant_id":"{123e4567-e89b-12d3-a456-426614174000}",)"
      R"("cname":"backup.example.com","use_letsencrypt":true})");
}

TEST(ToJSONTest, FaviconBody) {
  EXPECT_EQ(ToJSON(faviconBody{"AAECAw==", "brand.example.com"}),
            R"({"image":"AAECAw==","hostname":"brand.example.com"})");
  EXPECT_EQ(ToJSON(faviconBody{}), R"({"image":"","hostname":""})");
}

TEST(ToJSONTest, FaviconRequestFromTheIconsBytes) {
  // Written in one pass, the body is byte for byte the record's; every
  // padding length, bytes that need escapes in a text (which Base64 has
  // none of), and host names that need them.
  std::string random_icon(3000, '\0');
  std::mt19937 random(11);
  for (char& byte : random_icon) byte = static_cast<char>(random());
  struct Case {
    std::string name;
    std::string icon;
    std::string hostname;
    std::string json;
  };
  const Case cases[] = {
      {"no icon", "", "brand.example.com",
       R"({"image":"","hostname":"brand.example.com"})"},
      {"two padding characters", "\xff", "b.example",
       R"({"image":"/w==","hostname":"b.example"})"},
      {"one padding character", "\xfb\xff", "b.example",
       R"({"image":"+/8=","hostname":"b.example"})"},
      {"no padding", std::string("\0<\"", 3), "b.example",
       R"({"image":"ADwi","hostname":"b.example"})"},
      {"a host name with escapes", "PNG", "<b>&\xe2\x80\xa8\xff",
       R"({"image":"UE5H","hostname":"\u003cb\u003e\u0026\u2028\ufffd"})"},
      {"a larger icon", random_icon, "brand.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretString body = FaviconRequestJSON(c.icon, c.hostname);
    EXPECT_EQ(body, ToJSON(faviconBody{Base64Encode(c.icon), c.hostname}));
    if (!c.json.empty()) {
      EXPECT_EQ(body, c.json);
    }
  }
}

// Texts built from pieces that stress the writer must come back unchanged
// through an independent JSON reader; with broken UTF-8 added, the output
// must still be valid JSON.
TEST(ToJSONTest, RoundTripsThroughAnotherReader) {
  const std::vector<std::string> valid_pieces = {"a",
                                                 " ",
                                                 "\"",
                                                 "\\",
                                                 "/",
                                                 "<",
                                                 ">",
                                                 "&",
                                                 "\n",
                                                 "\r",
                                                 "\t",
                                                 std::string(1, '\0'),
                                                 "\x01",
                                                 "\x1f",
                                                 "\x7f",
                                                 "\xc3\xa9",
                                                 "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9",
                                                 "\xef\xbf\xbd",
                                                 "\xf0\x9f\x98\x80",
                                                 "\\u0041"};
  const std::vector<std::string> broken_pieces = {
      "\xff", "\x80", "\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90"};
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    bool broken = false;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      if (random() % 5 == 0) {
        text += broken_pieces[random() % broken_pieces.size()];
        broken = true;
      } else {
        text += valid_pieces[random() % valid_pieces.size()];
      }
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const SecretString json = ToJSON(faviconBody{text, "h"});
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    if (!broken) {
      EXPECT_EQ(parsed["image"].get<std::string>(), text);
    }
    EXPECT_EQ(parsed["hostname"].get<std::string>(), "h");
  }
}

// Arbitrary bytes give a record or an error, never a crash or an exception.
TEST(DecodeLoginResponseTest, SurvivesArbitraryBytes) {
  const std::string alphabet = "{}[]\":,\\ntrufalse0123456789.eE+-\x01\xff";
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      body += round % 2 == 0 ? alphabet[random() % alphabet.size()]
                             : static_cast<char>(random() % 256);
    }
    if (round % 3 == 0) body = R"({"server_url":)" + body;
    const Result<LoginResponse> record = DecodeLoginResponse(body);
    if (!record) {
      EXPECT_FALSE(record.error().message().empty());
    }
  }
}

struct LoginCase {
  std::string name;
  std::string body;
  std::string login;
  std::string server_url;
};

TEST(DecodeLoginResponseTest, ReadsTheFirstValue) {
  const LoginCase cases[] = {
      {"both keys",
       R"({"login":"a@b.c","server_url":"https://mc-dc1.example"})", "a@b.c",
       "https://mc-dc1.example"},
      {"white space", " \n\t{ \"server_url\" : \"u\" }\r\n", "", "u"},
      {"other letter case", R"({"LOGIN":"l","Server_URL":"u"})", "l", "u"},
      {"long s folds to s",
       "{\"\xc5\xbf"
       "erver_url\":\"u\"}",
       "", "u"},
      {"dotless i folds to i", "{\"log\xc4\xb1n\":\"l\"}", "l", ""},
      {"kelvin sign is no k", "{\"\xe2\x84\xaaogin\":\"l\"}", "", ""},
      {"escaped key", R"({"server\u005furl":"u"})", "", "u"},
      {"unknown keys of any type",
       R"({"a":1,"b":[true,{"server_url":"inner"}],"c":{"login":"x"},)"
       R"("d":null,"e":-1.5e3,"server_url":"u"})",
       "", "u"},
      {"last duplicate wins", R"({"server_url":"a","SERVER_URL":"b"})", "",
       "b"},
      {"null keeps an earlier value", R"({"server_url":"a","server_url":null})",
       "", "a"},
      {"null leaves empty", R"({"login":null,"server_url":null})", "", ""},
      {"missing keys", "{}", "", ""},
      {"top-level null", "null", "", ""},
      {"trailing garbage", R"({"server_url":"u"} <html>)", "", "u"},
      {"second value ignored", R"({"server_url":"u"}{"server_url":"v"})", "",
       "u"},
      {"trailing garbage without space", R"({"server_url":"u"}}})", "", "u"},
      {"escapes in values", R"({"server_url":"a\"\\\/\n\u00e9\ud83d\ude00"})",
       "", "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid UTF-8 read as U+FFFD", "{\"server_url\":\"a\xff\xe2\x82z\"}",
       "", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<LoginResponse> record = DecodeLoginResponse(c.body);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->Login, c.login);
    EXPECT_EQ(record->ServerURL, c.server_url);
  }
}

struct FailureCase {
  std::string name;
  std::string body;
  std::string message;
};

TEST(DecodeLoginResponseTest, Errors) {
  const FailureCase cases[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"only white space", " \r\n\t", "unexpected end of JSON input"},
      {"number", R"({"server_url":1})",
       R"(json: cannot read number as text for key "server_url")"},
      {"negative float", R"({"login":-2.5})",
       R"(json: cannot read number as text for key "login")"},
      {"boolean", R"({"server_url":true})",
       R"(json: cannot read boolean as text for key "server_url")"},
      {"object", R"({"Server_Url":{"a":"b"}})",
       R"(json: cannot read object as text for key "server_url")"},
      {"array", R"({"server_url":["u"]})",
       R"(json: cannot read array as text for key "server_url")"},
      {"first wrong type wins", R"({"login":1,"server_url":false})",
       R"(json: cannot read number as text for key "login")"},
      {"top-level string", R"("https://mc-dc1.example")",
       "json: cannot read string as an object"},
      {"top-level array", R"([{"server_url":"u"}])",
       "json: cannot read array as an object"},
      {"top-level number", "42", "json: cannot read number as an object"},
      {"top-level boolean", "true", "json: cannot read boolean as an object"},
      {"HTML", "<html><body>Bad Gateway</body></html>",
       "parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"cut short", R"({"server_url":"u")",
       "parse error at line 1, column 18: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
      // The whole first value must be well formed before types count.
      {"syntax error after a wrong type", R"({"server_url":1,)",
       "parse error at line 1, column 17: syntax error while parsing object "
       "key - unexpected end of input; expected string literal"},
      {"single quotes", "{'login':'x'}",
       "parse error at line 1, column 2: syntax error while parsing object key "
       "- invalid literal; last read: '{''; expected string literal"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "json: byte order mark before the value"},
      // Regression: these were reported as a broken byte order mark, with a
      // message that ended inside a character.
      {"first byte not UTF-8", "\xff\xfe{}",
       "parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: ' \xef\xbf\xbd'"},
      {"replacement character first", "\xef\xbf\xbd{}",
       "parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: ' \xef\xbf\xbd'"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<LoginResponse> record = DecodeLoginResponse(c.body);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.message);
  }
}

TEST(DecodeTokenResponseTest, ReadsIDToken) {
  const Result<TokenResponse> token = DecodeTokenResponse(
      R"({"access_token":"a","ID_Token":"eyJ.x.y","expires_in":3600})");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->IDtoken, "eyJ.x.y");

  const Result<TokenResponse> empty = DecodeTokenResponse(R"({"token":"x"})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->IDtoken, "");

  const Result<TokenResponse> wrong = DecodeTokenResponse(R"({"id_token":7})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            R"(json: cannot read number as text for key "id_token")");
}

// The reader quotes what it last read; in a token answer that may be a
// piece of the token, which must not reach a message.
TEST(DecodeTokenResponseTest, SyntaxErrorsQuoteNothingOfTheAnswer) {
  const std::string token =
      "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhZG1pbkBwYXJ0bmVyLmV4"
      "YW1wbGUiLCJleHAiOjE3OTczNjc4ODZ9.c2lnbmF0dXJlLW9mLXRoZS1zZXJ2aWNl";
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"cut inside the token", R"({"id_token":")" + token.substr(0, 60),
       "parse error at line 1, column 74: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"line break inside the token",
       R"({"id_token":")" + token.substr(0, 40) + "\n" + token.substr(40) + "\"}",
       "parse error at line 2, column 0: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to "
       "\\u000A or \\n"},
      {"form instead of JSON", "id_token=" + token,
       "parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {"a key cut short", R"({"id_token":")" + token + R"(","acc)",
       "parse error at line 1, column 154: syntax error while parsing object "
       "key - invalid string: missing closing quote; expected string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<TokenResponse> record = DecodeTokenResponse(c.body);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.message);
  }
}

TEST(DecodeErrorResponseTest, ReadsTheThreeFields) {
  const Result<ErrorResponse> record = DecodeErrorResponse(
      R"({"Domain":"branding","CODE":"E42","message":"no such tenant",)"
      R"("details":[1]})");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->Domain, "branding");
  EXPECT_EQ(record->Code, "E42");
  EXPECT_EQ(record->Message, "no such tenant");

  const Result<ErrorResponse> wrong =
      DecodeErrorResponse(R"({"domain":"d","code":404})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            R"(json: cannot read number as text for key "code")");
}

TEST(FormatFieldsTest, NamesEachField) {
  EXPECT_EQ(FormatFields({"d", "c", "m"}), "{Domain:d Code:c Message:m}");
  EXPECT_EQ(FormatFields({"branding", "", "tenant not found"}),
            "{Domain:branding Code: Message:tenant not found}");
  EXPECT_EQ(FormatFields({}), "{Domain: Code: Message:}");
}

}  // namespace
}  // namespace ossimar
