#include "sync/interrupt.h"

#include "audit/audit_log.h"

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

void Digits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Where a framed record's time is: after "\n{\"time\":\"".
constexpr char kTimeKey[] = "\n{\"time\":\"";
constexpr std::size_t kTimeAt = sizeof kTimeKey - 1;

bool HasTimeFirst(const std::string& framed) {
  return framed.size() > kTimeAt + kRecordTimeSize &&
         framed.compare(0, kTimeAt, kTimeKey) == 0 &&
         framed[kTimeAt + kRecordTimeSize] == '"';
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

void FormatRecordTime(char* buffer, long long seconds) {
  if (seconds < 0) seconds = 0;
  // The civil date of a day count, by whole-number arithmetic alone.
  const long long days = seconds / 86400;
  const long long of_day = seconds % 86400;
  const long long z = days + 719468;
  const long long era = z / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  Digits(buffer, year, 4);
  buffer[4] = '-';
  Digits(buffer + 5, month, 2);
  buffer[7] = '-';
  Digits(buffer + 8, day, 2);
  buffer[10] = 'T';
  Digits(buffer + 11, of_day / 3600, 2);
  buffer[13] = ':';
  Digits(buffer + 14, of_day / 60 % 60, 2);
  buffer[16] = ':';
  Digits(buffer + 17, of_day % 60, 2);
  buffer[19] = 'Z';
}

void AppendKeptRecords(AuditLog& log, KeptRecord* records, std::size_t count,
                       long long seconds) {
  for (std::size_t i = 0; i < count; ++i) {
    KeptRecord& record = records[i];
    if (!record.kept.load()) continue;
    // The record is the keeper's no more: the run ends with this write.
    record.kept.store(false);
    if (HasTimeFirst(record.framed)) {
      FormatRecordTime(record.framed.data() + kTimeAt, seconds);
    }
    log.AppendFramed(record.framed.data(), record.framed.size());
  }
}

}  // namespace ossimar
