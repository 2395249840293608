#include "fleet/fleet_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "names/idna.h"
#include "support/fake_system.h"
#include "support/hostile_text.h"
#include "support/temp_dir.h"
#include "util/utf8.h"

namespace ossimar {
namespace {

using testing::FakeFileSystem;
using testing::TempDir;

// The folder separator that joining a relative name to the fleet file's
// folder puts in.
#ifdef _WIN32
constexpr char kSep[] = "\\";
#else
constexpr char kSep[] = "/";
#endif

constexpr char kHeader[] = "user = \"admin@partner.example\"\n";

// A whole fleet, or the error, as one comparable text.
std::string Describe(const Result<Fleet>& fleet) {
  if (!fleet) return "error: " + fleet.error().message();
  std::string text = "user " + fleet->user + "\nhost " + fleet->host_url + "\n";
  for (const FleetTenant& tenant : fleet->tenants) {
    text += "line " + std::to_string(tenant.line) + ": " + tenant.id + " " +
            tenant.cname + (tenant.letsencrypt ? " letsencrypt" : "") +
            " cert [" + tenant.cert + "] key [" + tenant.key + "]\n";
  }
  return text;
}

TEST(ParseFleetTest, ReadsGoodFiles) {
  const std::string default_host = OSSIMAR_DEFAULT_HOST_URL;
  const std::string file_host = "https://cloud.partner.example";
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"files and letsencrypt, names under the fleet file's folder",
       "conf/fleet.toml",
       "# Partner fleet\n"
       "user = \"admin@partner.example\"          # login for discovery\n"
       "hostURL = \"https://cloud.partner.example/\"\n"
       "\n"
       "[[tenant]]\n"
       "id = \"11111111-2222-3333-4444-555555555555\"\n"
       "cname = \"portal.a.example\"\n"
       "cert = \"live/portal.a.example/fullchain.pem\"\n"
       "key = \"live/portal.a.example/privkey.pem\"\n"
       "\n"
       "[[tenant]]\n"
       "id = \"66666666-7777-8888-9999-aaaaaaaaaaaa\"\n"
       "cname = \"portal.b.example\"\n"
       "letsencrypt = true\n",
       "user admin@partner.example\nhost " + file_host +
           "\n"
           "line 5: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "cert [conf" +
           kSep + "live/portal.a.example/fullchain.pem] key [conf" + kSep +
           "live/portal.a.example/privkey.pem]\n"
           "line 11: 66666666-7777-8888-9999-aaaaaaaaaaaa portal.b.example "
           "letsencrypt cert [] key []\n"},
      {"no hostURL: the default of the other sub-commands", "fleet.toml",
       std::string(kHeader) + "[[tenant]]\n"
                              "id = \"11111111-2222-3333-4444-555555555555\"\n"
                              "cname = \"portal.a.example\"\n"
                              "letsencrypt = true\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "letsencrypt cert [] key []\n"},
      {"only one trailing slash goes", "fleet.toml",
       std::string(kHeader) + "hostURL = \"https://cloud.partner.example//\"\n",
       "user admin@partner.example\nhost https://cloud.partner.example/\n"},
      {"a fleet file in the current folder keeps the names as written",
       "fleet.toml",
       std::string(kHeader) + "[[tenant]]\n"
                              "id = \"11111111-2222-3333-4444-555555555555\"\n"
                              "cname = \"portal.a.example\"\n"
                              "cert = \"fullchain.pem\"\n"
                              "key = \"../keys/privkey.pem\"\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "cert [fullchain.pem] key [../keys/privkey.pem]\n"},
      {"absolute names stay; non-ASCII names survive", "/srv/fleet/prod.toml",
       std::string(kHeader) + "[[tenant]]\n"
                              "id = \"11111111-2222-3333-4444-555555555555\"\n"
                              "cname = \"portal.a.example\"\n"
                              "cert = \"/etc/ssl/portal/fullchain.pem\"\n"
                              "key = \"schl\xc3\xbcssel/privkey.pem\"\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "cert [/etc/ssl/portal/fullchain.pem] key [/srv/fleet" +
           kSep + "schl\xc3\xbcssel/privkey.pem]\n"},
#ifdef _WIN32
      {"drive letters and backslashes", "D:\\ops\\fleet.toml",
       std::string(kHeader) + "[[tenant]]\n"
                              "id = \"11111111-2222-3333-4444-555555555555\"\n"
                              "cname = \"portal.a.example\"\n"
                              "cert = 'C:\\certs\\fullchain.pem'\n"
                              "key = 'live\\privkey.pem'\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "cert [C:\\certs\\fullchain.pem] key "
           "[D:\\ops\\live\\privkey.pem]\n"},
#endif
      {"the four tenant ID forms, kept as written; a one-label cname",
       "fleet.toml",
       std::string(kHeader) +
           "[[tenant]]\n"
           "id = \"{11111111-2222-3333-4444-555555555555}\"\n"
           "cname = \"intranet\"\n"
           "letsencrypt = true\n"
           "[[tenant]]\n"
           "id = \"URN:uuid:AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\"\n"
           "cname = \"b.example\"\n"
           "letsencrypt = true\n"
           "[[tenant]]\n"
           "id = \"0123456789abcdefABCDEF0123456789\"\n"
           "cname = \"c.example\"\n"
           "letsencrypt = true\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: {11111111-2222-3333-4444-555555555555} intranet "
           "letsencrypt cert [] key []\n"
           "line 6: URN:uuid:AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE b.example "
           "letsencrypt cert [] key []\n"
           "line 10: 0123456789abcdefABCDEF0123456789 c.example "
           "letsencrypt cert [] key []\n"},
      {"cnames as DNS holds them: no final dot, A-labels beyond ASCII",
       "fleet.toml",
       std::string(kHeader) +
           "[[tenant]]\n"
           "id = \"11111111-2222-3333-4444-555555555555\"\n"
           "cname = \"portal.a.example.\"\n"
           "letsencrypt = true\n"
           "[[tenant]]\n"
           "id = \"66666666-7777-8888-9999-aaaaaaaaaaaa\"\n"
           "cname = \"b\xc3\xbc" "cher.example\"\n"
           "letsencrypt = true\n"
           "[[tenant]]\n"
           "id = \"bbbbbbbb-7777-8888-9999-aaaaaaaaaaaa\"\n"
           "cname = \"Portal.B\xc3\x9c" "CHER.example.\"\n"
           "letsencrypt = true\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "letsencrypt cert [] key []\n"
           "line 6: 66666666-7777-8888-9999-aaaaaaaaaaaa xn--bcher-kva.example "
           "letsencrypt cert [] key []\n"
           "line 10: bbbbbbbb-7777-8888-9999-aaaaaaaaaaaa "
           "portal.xn--bcher-kva.example letsencrypt cert [] key []\n"},
      {"letsencrypt = false beside files; keys in any order", "fleet.toml",
       std::string(kHeader) + "[[tenant]]\n"
                              "key = \"k.pem\"\n"
                              "letsencrypt = false\n"
                              "cname = \"portal.a.example\"\n"
                              "cert = \"c.pem\"\n"
                              "id = \"11111111-2222-3333-4444-555555555555\"\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 2: 11111111-2222-3333-4444-555555555555 portal.a.example "
           "cert [c.pem] key [k.pem]\n"},
      {"an array of inline tables is the same as [[tenant]]", "fleet.toml",
       std::string(kHeader) +
           "tenant = [\n"
           "  { id = \"11111111-2222-3333-4444-555555555555\", "
           "cname = \"a.example\", letsencrypt = true },\n"
           "  { id = \"66666666-7777-8888-9999-aaaaaaaaaaaa\", "
           "cname = \"b.example\", letsencrypt = true },\n"
           "]\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 3: 11111111-2222-3333-4444-555555555555 a.example "
           "letsencrypt cert [] key []\n"
           "line 4: 66666666-7777-8888-9999-aaaaaaaaaaaa b.example "
           "letsencrypt cert [] key []\n"},
      {"Windows line ends and a byte order mark", "fleet.toml",
       "\xef\xbb\xbfuser = \"admin@partner.example\"\r\n"
       "\r\n"
       "[[tenant]]\r\n"
       "id = \"11111111-2222-3333-4444-555555555555\"\r\n"
       "cname = \"a.example\"\r\n"
       "letsencrypt = true\r\n",
       "user admin@partner.example\nhost " + default_host +
           "\n"
           "line 3: 11111111-2222-3333-4444-555555555555 a.example "
           "letsencrypt cert [] key []\n"},
      {"no tenants", "fleet.toml", kHeader,
       "user admin@partner.example\nhost " + default_host + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseFleet(c.text, c.path)), c.expected);
  }
}

// A tenant that is good, for the cases that break something beside it.
constexpr char kGoodTenant[] =
    "[[tenant]]\n"
    "id = \"11111111-2222-3333-4444-555555555555\"\n"
    "cname = \"portal.a.example\"\n"
    "cert = \"live/portal.a.example/fullchain.pem\"\n"
    "key = \"live/portal.a.example/privkey.pem\"\n";

// A tenant of the fleet file, four lines, the id on the second.
std::string LetsEncryptTenant(const std::string& id, const std::string& cname) {
  return "[[tenant]]\nid = \"" + id + "\"\ncname = \"" + cname +
         "\"\nletsencrypt = true\n";
}

TEST(ParseFleetTest, RejectsBadFilesWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string header = kHeader;
  const std::string good = kGoodTenant;
  const std::string id = "6666aaaa-7777-8888-9999-aaaaaaaaaaaa";
  // The words are the platform's IDN conversion's. A label whose A-label
  // would pass 63 octets has none on every platform; other refusals (a
  // leading combining mark) differ between libidn2 and Windows.
  std::string long_label;
  for (int i = 0; i < 70; ++i) long_label += "\xc3\xbc";
  const std::string unconvertible = long_label + ".example";
  const Result<std::string> no_a_label = ToALabels(unconvertible);
  ASSERT_FALSE(no_a_label);
  const std::string idn_reason = no_a_label.error().message();
  const std::vector<Case> cases = {
      // TOML itself: the parser's words and place.
      {"unterminated string", "user = \"admin@partner.example\n",
       "fleet.toml:1:30: Error while parsing string: unescaped control "
       "characters other than TAB (U+0009) are explicitly prohibited"},
      {"a key given twice", header + "user = \"other@partner.example\"\n",
       "fleet.toml:2:8: Error while parsing key-value pair: cannot redefine "
       "existing string 'user'"},
      {"bytes that are not UTF-8", "user = \"adm\xffin@partner.example\"\n",
       "fleet.toml:1:11: Encountered invalid utf-8 sequence"},

      // Keys that mean nothing here are not dropped silently.
      {"unknown top-level key", "usr = \"admin@partner.example\"\n",
       "fleet.toml:1:1: unknown key \"usr\""},
      {"a mistyped tenant key is named, not the key it misses",
       header + "[[tenant]]\n"
                "id = \"11111111-2222-3333-4444-555555555555\"\n"
                "cnam = \"portal.a.example\"\n"
                "letsencrypt = true\n",
       "fleet.toml:4:1: unknown key \"cnam\" in tenant"},
      {"a sub-table of a tenant", header + good + "[tenant.options]\nx = 1\n",
       "fleet.toml:7:9: unknown key \"options\" in tenant"},
      {"an unknown key with a character to escape",
       header + good + "\"cert\\t\" = \"a.pem\"\n",
       "fleet.toml:7:1: unknown key \"cert\\t\" in tenant"},

      // Types.
      {"user not a string", "user = 42\n",
       "fleet.toml:1:8: user must be a string, not an integer"},
      {"hostURL not a string", header + "hostURL = true\n",
       "fleet.toml:2:11: hostURL must be a string, not a boolean"},
      {"id not a string",
       header + "[[tenant]]\nid = 11111111\ncname = \"a.example\"\n"
                "letsencrypt = true\n",
       "fleet.toml:3:6: id must be a string, not an integer"},
      {"cname not a string",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = [\"a.example\"]\nletsencrypt = true\n",
       "fleet.toml:4:9: cname must be a string, not an array"},
      {"cert not a string",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\ncert = 1.5\nkey = \"k.pem\"\n",
       "fleet.toml:5:8: cert must be a string, not a float"},
      {"key not a string",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\ncert = \"c.pem\"\n"
                "key = { file = \"k.pem\" }\n",
       "fleet.toml:6:7: key must be a string, not a table"},
      {"letsencrypt not a boolean",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = \"true\"\n",
       "fleet.toml:5:15: letsencrypt must be a boolean, not a string"},
      {"letsencrypt a date",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = 2024-05-01\n",
       "fleet.toml:5:15: letsencrypt must be a boolean, not a date"},
      {"tenant a string", header + "tenant = \"portal.a.example\"\n",
       "fleet.toml:2:10: tenant must be an array of tables ([[tenant]]), not "
       "a string"},
      {"tenant one table", header + "[tenant]\nid = \"x\"\n",
       "fleet.toml:2:1: tenant must be an array of tables ([[tenant]]), not "
       "a table"},
      {"tenant an array of strings",
       header + "tenant = [\"portal.a.example\"]\n",
       "fleet.toml:2:11: each tenant must be a table, not a string"},

      // What is required.
      {"an empty file", "", "fleet.toml:1:1: user is required"},
      {"no user", good, "fleet.toml:1:1: user is required"},
      {"an empty user", "user = \"\"\n" + good,
       "fleet.toml:1:8: user must not be empty"},
      {"a tenant without id",
       header + good +
           "\n  [[tenant]]\n  cname = \"b.example\"\n"
           "  letsencrypt = true\n",
       "fleet.toml:8:3: id is required in tenant"},
      {"a tenant without cname",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "letsencrypt = true\n",
       "fleet.toml:2:1: cname is required in tenant"},

      // Values that set would refuse.
      {"a tenant ID one digit short",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-55555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = true\n",
       "fleet.toml:3:6: id is not a valid uuid: "
       "[11111111-2222-3333-4444-55555555555]"},
      {"a tenant ID with a letter past f",
       header + "[[tenant]]\nid = \"1111111g-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = true\n",
       "fleet.toml:3:6: id is not a valid uuid: "
       "[1111111g-2222-3333-4444-555555555555]"},
      {"an empty tenant ID",
       header + "[[tenant]]\nid = \"\"\ncname = \"a.example\"\n"
                "letsencrypt = true\n",
       "fleet.toml:3:6: id is not a valid uuid: []"},
      {"a cname with two final dots",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"portal.a.example..\"\nletsencrypt = true\n",
       "fleet.toml:4:9: provided cname is not a valid hostname: "
       "[portal.a.example..]"},
      {"a cname beyond ASCII without an A-label form",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"" + unconvertible + "\"\nletsencrypt = true\n",
       "fleet.toml:4:9: provided cname is not a valid hostname: [\"" +
           unconvertible + "\"] (" + idn_reason + ")"},
      {"a cname beyond ASCII whose A-label is no host name",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"b\xc3\xbc" "_cher.example\"\nletsencrypt = true\n",
       "fleet.toml:4:9: provided cname is not a valid hostname: "
       "[\"b\xc3\xbc" "_cher.example\"]"},
      {"a wildcard cname",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"*.a.example\"\nletsencrypt = true\n",
       "fleet.toml:4:9: provided cname is not a valid hostname: [*.a.example]"},
      {"a cname with an underscore",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"portal_a.example\"\nletsencrypt = true\n",
       "fleet.toml:4:9: provided cname is not a valid hostname: "
       "[portal_a.example]"},
      {"the same cname in other letter case names the first",
       header + good +
           "[[tenant]]\nid = \"66666666-7777-8888-9999-aaaaaaaaaaaa\"\n"
           "cname = \"Portal.A.Example\"\nletsencrypt = true\n",
       "fleet.toml:9:9: duplicate cname [Portal.A.Example], first given at "
       "line 4"},
      {"the same cname beyond ASCII and as its A-label",
       header +
           "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
           "cname = \"xn--bcher-kva.example\"\nletsencrypt = true\n"
           "[[tenant]]\nid = \"66666666-7777-8888-9999-aaaaaaaaaaaa\"\n"
           "cname = \"B\xc3\x9c" "CHER.example.\"\nletsencrypt = true\n",
       "fleet.toml:8:9: duplicate cname [\"B\xc3\x9c" "CHER.example.\"], "
       "first given at line 4"},
      // One tenant twice: each run would replace one upload by the other.
      {"the same tenant ID in braces",
       header + LetsEncryptTenant(id, "a.example") +
           LetsEncryptTenant("{" + id + "}", "b.example"),
       "fleet.toml:7:6: duplicate id [{" + id + "}], first given at line 3"},
      {"the same tenant ID in other letter case",
       header + LetsEncryptTenant(id, "a.example") +
           LetsEncryptTenant("6666AAAA-7777-8888-9999-AAAAAAAAAAAA", "b.example"),
       "fleet.toml:7:6: duplicate id [6666AAAA-7777-8888-9999-AAAAAAAAAAAA], "
       "first given at line 3"},
      {"the same tenant ID as a URN",
       header + LetsEncryptTenant(id, "a.example") +
           LetsEncryptTenant("urn:uuid:" + id, "b.example"),
       "fleet.toml:7:6: duplicate id [urn:uuid:" + id +
           "], first given at line 3"},
      {"the same tenant ID without hyphens, after another tenant",
       header + LetsEncryptTenant("{" + id + "}", "a.example") +
           LetsEncryptTenant("11111111-2222-3333-4444-555555555555",
                             "b.example") +
           LetsEncryptTenant("6666aaaa77778888" "9999aaaaaaaaaaaa", "c.example"),
       "fleet.toml:11:6: duplicate id [6666aaaa777788889999aaaaaaaaaaaa], "
       "first given at line 3"},

      // The certificate's source.
      {"files and letsencrypt", header + good + "letsencrypt = true\n",
       "fleet.toml:7:15: cert and key cannot be used with letsencrypt = true"},
      {"a certificate file and letsencrypt",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = true\ncert = \"c.pem\"\n",
       "fleet.toml:5:15: cert cannot be used with letsencrypt = true"},
      {"neither files nor letsencrypt",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\n",
       "fleet.toml:2:1: either cert and key or letsencrypt = true is required "
       "in tenant"},
      {"letsencrypt = false alone",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = false\n",
       "fleet.toml:2:1: either cert and key or letsencrypt = true is required "
       "in tenant"},
      {"cert without key",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\ncert = \"c.pem\"\n",
       "fleet.toml:5:8: cert is given without key"},
      {"key without cert",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nkey = \"k.pem\"\n",
       "fleet.toml:5:7: key is given without cert"},
      {"an empty cert",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\ncert = \"\"\nkey = \"k.pem\"\n",
       "fleet.toml:5:8: cert must not be empty"},

      // One message: the first written problem in the file.
      {"two problems: the earlier line",
       header + "[[tenant]]\nid = \"x\"\ncname = \"a.example\"\n"
                "letsencrypt = true\n[[tenant]]\n"
                "id = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"b_example\"\nletsencrypt = true\n",
       "fleet.toml:3:6: id is not a valid uuid: [x]"},
      {"a written problem before a missing one",
       header + "[[tenant]]\ncname = \"a.example\"\nletsencrypt = true\n"
                "[[tenant]]\nid = \"x\"\ncname = \"b.example\"\n"
                "letsencrypt = true\n",
       "fleet.toml:6:6: id is not a valid uuid: [x]"},
      {"a bad type is reported, not the combination it makes",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\nletsencrypt = 1\n",
       "fleet.toml:5:15: letsencrypt must be a boolean, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseFleet(c.text, "fleet.toml")),
              "error: " + c.expected);
  }
}

// `text` as a TOML basic string; nullopt when TOML cannot hold it (a file
// is UTF-8 throughout).
std::optional<std::string> TOMLString(const std::string& text) {
  std::string written = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const DecodedRune rune = DecodeRune(text, at);
    if (rune.code_point < 0) return std::nullopt;
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\') {
      written += '\\';
      written += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      written += escape;
    } else {
      written.append(text, at, rune.width);
    }
    at += rune.width;
  }
  return written + "\"";
}

// A fleet file comes from outside: what its errors repeat of it is quoted
// when it holds anything but printable ASCII, so that the message cannot
// steer the terminal or forge a line.
TEST(ParseFleetTest, ErrorsQuoteTheValuesTheyRepeat) {
  const std::string header = kHeader;
  for (const testing::HostileText& hostile : testing::HostileTexts()) {
    SCOPED_TRACE(hostile.what);
    const std::optional<std::string> value = TOMLString(hostile.text);
    if (!value) continue;
    // An underscore makes any name a bad cname; the IDN conversion may
    // add its reason after the name.
    const std::optional<std::string> cname = TOMLString(hostile.text + "_x");
    ASSERT_TRUE(cname);
    const bool quoted = hostile.shown.front() == '"';
    const std::string shown_cname =
        quoted ? hostile.shown.substr(0, hostile.shown.size() - 1) + "_x\""
               : hostile.shown + "_x";
    struct Case {
      const char* name;
      std::string text;
      std::string starts_with;
    };
    const Case cases[] = {
        {"a bad id",
         header + "[[tenant]]\nid = " + *value +
             "\ncname = \"a.example\"\nletsencrypt = true\n",
         "error: fleet.toml:3:6: id is not a valid uuid: [" + hostile.shown +
             "]"},
        {"a bad cname",
         header +
             "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
             "cname = " +
             *cname + "\nletsencrypt = true\n",
         "error: fleet.toml:4:9: provided cname is not a valid hostname: [" +
             shown_cname + "]"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string described = Describe(ParseFleet(c.text, "fleet.toml"));
      EXPECT_EQ(described.substr(0, c.starts_with.size()), c.starts_with);
      EXPECT_EQ(testing::RawControl(described), "");
    }
  }
}

// A fleet file is read a tenant at a time, from one "[[tenant]]" header to
// the next; a file whose parts do not stand alone is read as one
// document. Either way the answer is the whole document's: its tenants
// and their lines, or the first problem at its place in the file.
TEST(ParseFleetTest, ReadingATenantAtATimeGivesTheWholeFilesAnswer) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string header = kHeader;
  const std::vector<Case> cases = {
      {"blanks and a comment around a header's name, CRLF line ends",
       header + "[[ tenant ]]  # the first\r\n" +
           LetsEncryptTenant("11111111-2222-3333-4444-555555555555",
                             "a.example")
               .substr(11) +
           "\r\n[[tenant]]\r\nid = \"21111111-2222-3333-4444-555555555555\""
           "\r\ncname = \"b.example\"\r\nletsencrypt = true\r\n",
       "user admin@partner.example\nhost " OSSIMAR_DEFAULT_HOST_URL "\n"
       "line 2: 11111111-2222-3333-4444-555555555555 a.example letsencrypt "
       "cert [] key []\n"
       "line 7: 21111111-2222-3333-4444-555555555555 b.example letsencrypt "
       "cert [] key []\n"},
      {"a quoted header's name stays with the tenant before it",
       header +
           LetsEncryptTenant("11111111-2222-3333-4444-555555555555",
                             "a.example") +
           "[[\"tenant\"]]\nid = \"21111111-2222-3333-4444-555555555555\"\n"
           "cname = \"b.example\"\nletsencrypt = true\n",
       "user admin@partner.example\nhost " OSSIMAR_DEFAULT_HOST_URL "\n"
       "line 2: 11111111-2222-3333-4444-555555555555 a.example letsencrypt "
       "cert [] key []\n"
       "line 6: 21111111-2222-3333-4444-555555555555 b.example letsencrypt "
       "cert [] key []\n"},
      {"a header inside a multi-line string is text",
       header + "[[tenant]]\nid = \"11111111-2222-3333-4444-555555555555\"\n"
                "cname = \"a.example\"\ncert = '''\n[[tenant]]\n'''\n"
                "key = \"a.key\"\n",
       std::string("user admin@partner.example\nhost ") +
           OSSIMAR_DEFAULT_HOST_URL +
           "\nline 2: 11111111-2222-3333-4444-555555555555 a.example cert "
           "[[[tenant]]\n] key [a.key]\n"},
      {"a duplicate in a later tenant names the first's line",
       header + kGoodTenant +
           LetsEncryptTenant("21111111-2222-3333-4444-555555555555",
                             "b.example") +
           LetsEncryptTenant("31111111-2222-3333-4444-555555555555",
                             "Portal.A.example"),
       "error: fleet.toml:13:9: duplicate cname [Portal.A.example], first "
       "given at line 4"},
      {"a problem in a tenant's subtable, at its place",
       header + kGoodTenant +
           LetsEncryptTenant("21111111-2222-3333-4444-555555555555",
                             "b.example") +
           "[tenant.extra]\nx = 1\n",
       "error: fleet.toml:11:9: unknown key \"extra\" in tenant"},
      {"a table after the tenants is the file's, not a tenant's",
       header + kGoodTenant + "[other]\nx = 1\n",
       "error: fleet.toml:7:2: unknown key \"other\""},
      {"tenants written inline before a header",
       header +
           "tenant = [{id = \"11111111-2222-3333-4444-555555555555\", "
           "cname = \"a.example\", letsencrypt = true}]\n" +
           kGoodTenant,
       "error: fleet.toml:3:1: Error while parsing table header: cannot "
       "redefine existing array 'tenant' as array-of-tables"},
      {"a syntax error in a later tenant, at its place in the file",
       header + kGoodTenant + "[[tenant]]\nid = 1 2\n",
       "error: fleet.toml:8:8: Error while parsing key-value pair: expected a "
       "comment or whitespace, saw '2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseFleet(c.text, "fleet.toml")), c.expected);
    EXPECT_EQ(Describe(ParseFleetAsOneDocument(c.text, "fleet.toml")),
              c.expected);
  }
}

// Faults of toml++ 3.3 that ended the process in builds without NDEBUG
// (an assertion) or were undefined behaviour (an "unreachable" point that
// classing a non-ASCII character reached); the sanitizer build shows them.
TEST(ParseFleetTest, ParserFaultsBecomeSyntaxErrors) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"a table header that does not start like a key",
       std::string(kHeader) + "[{tenant]]\n",
       "fleet.toml:2:2: Error while parsing key: expected bare key starting "
       "character or string delimiter, saw '{'"},
      {"a letter after a value", "user = \"admin@partner.example\" \xc3\xa9\n",
       "fleet.toml:1:32: Error while parsing key-value pair: expected a "
       "comment or whitespace, saw '\xc3\xa9'"},
      {"a guillemet where a key starts",
       std::string(kHeader) + "\xc2\xab = 1\n",
       "fleet.toml:2:1: Error while parsing root table: expected keys, tables, "
       "whitespace or comments, saw '\xc2\xab'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(ParseFleet(c.text, "fleet.toml")),
              "error: " + c.expected);
  }
}

TEST(ParseFleetTest, MessagesNameTheFileAsGiven) {
  EXPECT_EQ(Describe(ParseFleet("usr = \"a\"\n", "../fleets/prod.toml")),
            "error: ../fleets/prod.toml:1:1: unknown key \"usr\"");
}

class ReadFleetFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ReadFleetFileTest, ReadsTheFileAndPlacesNamesBesideIt) {
  const std::string path =
      dir_.Write("fleet.toml", std::string(kHeader) + kGoodTenant);
  const std::u8string folder = dir_.path().u8string();
  const std::string base(folder.begin(), folder.end());

  EXPECT_EQ(Describe(ReadFleetFile(path)),
            "user admin@partner.example\nhost " +
                std::string(OSSIMAR_DEFAULT_HOST_URL) +
                "\nline 2: 11111111-2222-3333-4444-555555555555 "
                "portal.a.example cert [" +
                base + kSep + "live/portal.a.example/fullchain.pem] key [" +
                base + kSep + "live/portal.a.example/privkey.pem]\n");
}

TEST_F(ReadFleetFileTest, BadContentNamesThePath) {
  const std::string path = dir_.Write("fleet.toml", "user = \"\"\n");

  EXPECT_EQ(Describe(ReadFleetFile(path)),
            "error: " + path + ":1:8: user must not be empty");
}

TEST_F(ReadFleetFileTest, AMissingFileIsAReadFailure) {
  const std::string path = (dir_.path() / "missing.toml").string();

  EXPECT_EQ(Describe(ReadFleetFile(path)),
            "error: failed to read fleet file: the provided file name does "
            "not exist: " +
                path);
}

TEST(ReadFleetFileFaultTest, SystemFailuresAreWrappedWithTheirCause) {
  FakeFileSystem files;
  files.AddFile("fleet.toml", std::string(kHeader) + kGoodTenant);
  files.FailAt("fleet.toml", FakeFileSystem::Step::kOpen, "Permission denied");

  const Result<Fleet> fleet = ReadFleetFile(files, "fleet.toml");

  EXPECT_EQ(Describe(fleet),
            "error: failed to read fleet file: open fleet.toml: Permission "
            "denied");
  ASSERT_FALSE(fleet.has_value());
  EXPECT_EQ(SystemReason(fleet.error()), "Permission denied");
}

TEST(ReadFleetFileFaultTest, ADirectoryIsNotAFleet) {
  FakeFileSystem files;
  files.AddDirectory("fleet.toml");

  EXPECT_EQ(Describe(ReadFleetFile(files, "fleet.toml")),
            "error: failed to read fleet file: read fleet.toml: Is a "
            "directory");
}

}  // namespace
}  // namespace ossimar

namespace ossimar {
namespace {

TEST(ParseFleetTest, TheAuditLogIsNamedFromTheFilesFolder) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\"audit.jsonl\"", std::string("conf") + kSep + "audit.jsonl"},
      {"\"log/audit.jsonl\"", std::string("conf") + kSep + "log/audit.jsonl"},
      {"\"\"", "error: conf/fleet.toml:2:13: audit_log must not be empty"},
      {"3", "error: conf/fleet.toml:2:13: audit_log must be a string, not an "
            "integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Result<Fleet> fleet = ParseFleet(
        std::string(kHeader) + "audit_log = " + c.value + "\n", "conf/fleet.toml");
    EXPECT_EQ(fleet ? fleet->audit_log : "error: " + fleet.error().message(),
              c.expected);
  }
  const Result<Fleet> none = ParseFleet(kHeader, "conf/fleet.toml");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->audit_log, "");
}

}  // namespace
}  // namespace ossimar
