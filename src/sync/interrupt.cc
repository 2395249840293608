#include "sync/interrupt.h"

namespace ossimar {
namespace {

// Appends `text` at `buffer[length]`; async-signal-safe.
int Append(char* buffer, int length, const char* text) {
  while (*text != '\0' && length < kInterruptLineSize) buffer[length++] = *text++;
  return length;
}

int AppendNumber(char* buffer, int length, long value) {
  char digits[24];
  int count = 0;
  if (value < 0) value = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 20);
  while (count > 0 && length < kInterruptLineSize) {
    buffer[length++] = digits[--count];
  }
  return length;
}

}  // namespace

int FormatInterruptLine(char* buffer, long sent, long planned) {
  int length = Append(buffer, 0, "interrupted after sending ");
  length = AppendNumber(buffer, length, sent);
  length = Append(buffer, length, " of ");
  length = AppendNumber(buffer, length, planned);
  return Append(buffer, length,
                " certificate requests; run sync again to finish\n");
}

}  // namespace ossimar
