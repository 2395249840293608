#include <windows.h>

#include <string>
#include <string_view>

#include "util/win32.h"

namespace ossimar {

std::wstring WideFromUTF8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string UTF8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr,
                                         0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

std::string WindowsErrorMessage(unsigned long code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[512];
  DWORD length = FormatMessageW(kFlags, nullptr, code,
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, 512, nullptr);
  if (length == 0) {
    length = FormatMessageW(kFlags, nullptr, code, 0, buffer, 512, nullptr);
  }
  if (length == 0) return "winapi error #" + std::to_string(code);
  while (length > 0 &&
         (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r')) {
    --length;
  }
  return UTF8FromWide(std::wstring_view(buffer, length));
}

}  // namespace ossimar
