#include <windows.h>

#include <string>

#include "names/idna.h"
#include "util/win32.h"

namespace ossimar {

Result<std::string> ToALabels(std::string_view domain) {
  const std::wstring wide = WideFromUTF8(domain);
  const int size = static_cast<int>(wide.size());
  const int length = IdnToAscii(0, wide.data(), size, nullptr, 0);
  if (length <= 0) return Fail(WindowsErrorMessage(GetLastError()));
  std::wstring ascii(static_cast<std::size_t>(length), L'\0');
  if (IdnToAscii(0, wide.data(), size, ascii.data(), length) != length) {
    return Fail(WindowsErrorMessage(GetLastError()));
  }
  return UTF8FromWide(ascii);
}

}  // namespace ossimar
