#include <idn2.h>

#include "names/idna.h"

namespace ossimar {

Result<std::string> ToALabels(std::string_view domain) {
  const std::string input(domain);
  char* ascii = nullptr;
  const int code = idn2_to_ascii_8z(input.c_str(), &ascii,
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (code != IDN2_OK) return Fail(idn2_strerror(code));
  std::string labels(ascii);
  idn2_free(ascii);
  return labels;
}

}  // namespace ossimar
