#include "names/domain_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ossimar {
namespace {

TEST(DomainNameAsASCIITest, GivesTheNameDNSHolds) {
  struct Case {
    std::string written;
    std::string ascii;
  };
  const std::vector<Case> cases = {
      {"portal.example", "portal.example"},
      // An ASCII name is taken as written, letter case and all.
      {"Portal.Example", "Portal.Example"},
      {"portal.example.", "portal.example"},
      // Only the root's dot goes: what is left is for the host name check.
      {"portal.example..", "portal.example."},
      {"portal_a.example", "portal_a.example"},
      {".", ""},
      {"", ""},
      {"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
      {"b\xc3\xbc" "cher.example.", "xn--bcher-kva.example"},
      // Letter case is mapped as part of the conversion.
      {"B\xc3\x9c" "CHER.Example", "xn--bcher-kva.example"},
      // Other full stops are dots (U+3002 here), also the last one.
      {"b\xc3\xbc" "cher\xe3\x80\x82" "example\xe3\x80\x82",
       "xn--bcher-kva.example"},
#ifdef _WIN32
      // Windows' conversion is transitional: the sharp s becomes "ss".
      {"stra\xc3\x9f" "e.example", "strasse.example"},
#else
      // Nontransitional: the sharp s stays a letter of its own.
      {"stra\xc3\x9f" "e.example", "xn--strae-oqa.example"},
#endif
      {"portal.b\xc3\xbc" "cher.example", "portal.xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const Result<std::string> ascii = DomainNameAsASCII(c.written);
    ASSERT_TRUE(ascii) << ascii.error().message();
    EXPECT_EQ(*ascii, c.ascii);
  }
}

TEST(DomainNameAsASCIITest, ANameWithoutAnALabelFormFails) {
  std::vector<std::string> names;
  // Its A-label would pass 63 octets.
  std::string long_label;
  for (int i = 0; i < 70; ++i) long_label += "\xc3\xbc";
  names.push_back(long_label + ".example");
#ifndef _WIN32
  // A label may not start with a combining mark (U+0301); Windows'
  // conversion, after IDNA2003, lets it through.
  names.push_back("\xcc\x81" "bc.example");
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Result<std::string> ascii = DomainNameAsASCII(name);
    ASSERT_FALSE(ascii);
    EXPECT_NE(ascii.error().message(), "");
  }
}

}  // namespace
}  // namespace ossimar
