#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ossimar {
namespace {

TEST(ExpositionTest, FamiliesKeepTheirSamplesTogether) {
  Exposition text;
  text.Gauge("ossimar_a", "First family.");
  text.Gauge("ossimar_b", "Second family.");
  text.Sample("ossimar_b", {{"cname", "one.example"}}, 2);
  text.Sample("ossimar_a", {}, 1803902400);
  text.Sample("ossimar_b", {{"cname", "two.example"}}, 0.5);
  // Samples of a family that was never declared would be untyped.
  text.Sample("ossimar_c", {}, 1);
  EXPECT_EQ(text.Text(),
            "# HELP ossimar_a First family.\n"
            "# TYPE ossimar_a gauge\n"
            "ossimar_a 1803902400\n"
            "# HELP ossimar_b Second family.\n"
            "# TYPE ossimar_b gauge\n"
            "ossimar_b{cname=\"one.example\"} 2\n"
            "ossimar_b{cname=\"two.example\"} 0.5\n");
}

TEST(ExpositionTest, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"CN=R3,O=Let's Encrypt,C=US", "CN=R3,O=Let's Encrypt,C=US"},
      {"CN=\"Quoted\" CA", "CN=\\\"Quoted\\\" CA"},
      {"C:\\certs\\a.pem", "C:\\\\certs\\\\a.pem"},
      {"two\nlines", "two\\nlines"},
      {"b\xc3\xbc" "cher", "b\xc3\xbc" "cher"},
      // Bytes that are not UTF-8 cannot be carried.
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Exposition text;
    text.Gauge("ossimar_info", "Help with a \\ and a\nline end.");
    text.Sample("ossimar_info", {{"issuer", c.value}, {"serial", "0A"}}, 1);
    EXPECT_EQ(text.Text(),
              "# HELP ossimar_info Help with a \\\\ and a\\nline end.\n"
              "# TYPE ossimar_info gauge\n"
              "ossimar_info{issuer=\"" + c.written + "\",serial=\"0A\"} 1\n");
  }
}

TEST(ExpositionTest, Values) {
  EXPECT_EQ(MetricValue(0), "0");
  EXPECT_EQ(MetricValue(-1), "-1");
  EXPECT_EQ(MetricValue(1803902400), "1803902400");
  EXPECT_EQ(MetricValue(0.125), "0.125");
  EXPECT_EQ(MetricValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(MetricValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace ossimar
