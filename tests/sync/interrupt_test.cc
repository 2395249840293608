#include "sync/interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "x509/certificate_facts.h"

namespace ossimar {
namespace {

// The signal path's clock text reads as every other record's time.
TEST(RecordTimeTest, ReadsAsTheOtherRecordsTimes) {
  for (const long long seconds :
       {0LL, 59LL, 86399LL, 951782400LL /* 2000-02-29 */,
        1709251199LL /* 2024-02-29T23:59:59 */, 1798761600LL,
        4107542399LL /* 2100-02-28T23:59:59 */,
        7258118399LL /* 2199-12-31T23:59:59 */}) {
    SCOPED_TRACE(seconds);
    char text[kRecordTimeSize];
    FormatRecordTime(text, seconds);
    EXPECT_EQ(std::string(text, sizeof text),
              RFC3339(std::chrono::system_clock::time_point(
                  std::chrono::seconds(seconds))));
  }
}

}  // namespace
}  // namespace ossimar
