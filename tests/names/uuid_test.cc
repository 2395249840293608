#include "names/uuid.h"

#include <gtest/gtest.h>

#include <string>

namespace ossimar {
namespace {

struct UUIDCase {
  std::string text;
  bool valid;
};

TEST(IsValidUUIDTest, AcceptsExactlyTheFourForms) {
  const std::string plain = "123e4567-e89b-12d3-a456-426614174000";
  const UUIDCase cases[] = {
      // 36 bytes, hyphens at 9, 14, 19 and 24 counting from 1.
      {plain, true},
      {"123E4567-E89B-12D3-A456-426614174ABC", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e456-7e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a4564-26614174000", false},
      {"123e4567ae89bb12d3ba456b426614174000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400\xc3\xa9", false},  // 37 bytes
      // 38 bytes: the outer two are not examined.
      {"{" + plain + "}", true},
      {"(" + plain + "]", true},
      {"x" + plain + "x", true},
      {"{123e4567-e89b-12d3-a456-42661417400z}", false},
      {"{123e4567e-89b-12d3-a456-426614174000}", false},
      // 45 bytes: "urn:uuid:" in any letter case.
      {"urn:uuid:" + plain, true},
      {"URN:UUID:" + plain, true},
      {"Urn:Uuid:" + plain, true},
      {"urn:uuid;" + plain, false},
      {"urn-uuid:" + plain, false},
      {"urn:uuid:123e4567-e89b-12d3-a456-42661417400x", false},
      // 32 hexadecimal digits.
      {"123e4567e89b12d3a456426614174000", true},
      {"ABCDEF0123456789abcdef0123456789", true},
      {"123e4567e89b12d3a45642661417400g", false},
      {"123e4567-89b12d3a456426614174000", false},
      // Other lengths.
      {"", false},
      {"123e4567e89b12d3a45642661417400", false},
      {"123e4567e89b12d3a4564266141740000", false},
      {plain + "0", false},
      {"{" + plain, false},
      {"{" + plain + "}}", false},
      {"urn:uuid:{" + plain + "}", false},
  };
  for (const UUIDCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUUID(c.text), c.valid);
  }
}

TEST(UUIDValueTest, EveryFormOfOneUUIDGivesTheSameValue) {
  const std::string value = "123e4567e89b12d3a456426614174abc";
  const std::string plain = "123e4567-e89b-12d3-a456-426614174abc";
  const std::string forms[] = {
      plain,
      "123E4567-E89B-12D3-A456-426614174ABC",
      "{" + plain + "}",
      // The outer bytes of the 38-byte form are not part of the value,
      // also when they are hex digits.
      "a" + plain + "f",
      "urn:uuid:" + plain,
      "URN:UUID:123E4567-E89B-12D3-A456-426614174ABC",
      "123e4567E89B12d3a456426614174ABC",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(IsValidUUID(form));
    EXPECT_EQ(UUIDValue(form), value);
  }
  EXPECT_NE(UUIDValue("123e4567-e89b-12d3-a456-426614174abd"), value);
}

}  // namespace
}  // namespace ossimar
