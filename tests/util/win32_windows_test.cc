#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "util/win32.h"

namespace ossimar {
namespace {

TEST(Win32TextTest, ConvertsBetweenUTF8AndUTF16) {
  const struct {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"empty", "", L""},
      {"ASCII", "cert.pem", L"cert.pem"},
      {"two and three bytes", "\xce\xba\xe8\xaf\x81", L"\x03ba\x8bc1"},
      {"outside the basic plane", "\xf0\x9f\x98\x80", L"\xd83d\xde00"},
      {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideFromUTF8(c.utf8), c.utf16);
    EXPECT_EQ(UTF8FromWide(c.utf16), c.utf8);
  }
}

TEST(Win32TextTest, ReplacesWhatCannotBeConverted) {
  EXPECT_EQ(WideFromUTF8("a\xff"), L"a\xfffd");
  EXPECT_EQ(UTF8FromWide(std::wstring(L"a\xd800", 2)), "a\xef\xbf\xbd");
}

TEST(Win32TextTest, ErrorMessagesHaveNoLineEnd) {
  const std::string message = WindowsErrorMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  EXPECT_EQ(WindowsErrorMessage(0x2fffffff), "winapi error #805306367");
}

}  // namespace
}  // namespace ossimar
