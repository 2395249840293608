#include "progress/countdown.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "branding/operations.h"
#include "support/fakes.h"

namespace ossimar {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::ScriptedHTTPClient;

// Notes what the terminal showed at each wait, to check that each redraw
// comes before its second passes.
class WatchingClock : public FakeClock {
 public:
  explicit WatchingClock(const std::ostringstream& terminal)
      : terminal_(terminal) {}
  void SleepFor(seconds duration) override {
    shown_at_sleep.push_back(terminal_.str());
    FakeClock::SleepFor(duration);
  }
  std::vector<std::string> shown_at_sleep;

 private:
  const std::ostringstream& terminal_;
};

TEST(CountdownTest, RedrawsEachSecondAndErasesAtTheEnd) {
  std::ostringstream terminal;
  WatchingClock clock(terminal);

  WaitWithCountdown(clock, seconds(10), 3, 11, &terminal);

  // A shorter line is padded over what the longer one left.
  const std::vector<std::string> draws = {
      "\rnext check in 10 s, attempt 3 of 11",
      "\rnext check in 9 s, attempt 3 of 11 ",
      "\rnext check in 8 s, attempt 3 of 11 ",
      "\rnext check in 7 s, attempt 3 of 11 ",
      "\rnext check in 6 s, attempt 3 of 11 ",
      "\rnext check in 5 s, attempt 3 of 11 ",
      "\rnext check in 4 s, attempt 3 of 11 ",
      "\rnext check in 3 s, attempt 3 of 11 ",
      "\rnext check in 2 s, attempt 3 of 11 ",
      "\rnext check in 1 s, attempt 3 of 11 ",
  };
  std::string expected;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    expected += draws[i];
    ASSERT_LT(i, clock.shown_at_sleep.size());
    EXPECT_EQ(clock.shown_at_sleep[i], expected) << "second " << i;
  }
  expected += "\r" + std::string(35, ' ') + "\r";
  EXPECT_EQ(terminal.str(), expected);
  EXPECT_EQ(clock.sleeps, std::vector<seconds>(10, seconds(1)));
}

TEST(CountdownTest, WithoutATerminalItOnlyWaits) {
  for (const int wait : {0, 60}) {
    SCOPED_TRACE(wait);
    FakeClock clock;
    WaitWithCountdown(clock, seconds(wait), 1, 11, nullptr);
    EXPECT_EQ(clock.sleeps, std::vector<seconds>{seconds(wait)});
  }
}

// Standard output and standard error on one terminal: the countdown is gone
// before each line that verification prints, whatever the outcome.
TEST(CountdownTest, VerificationErasesItBeforePrinting) {
  const std::string erase = "\r" + std::string(33, ' ') + "\r";
  const std::string first_wait = "\rnext check in 2 s, attempt 1 of 2"
                                 "\rnext check in 1 s, attempt 1 of 2" +
                                 erase;
  const std::string second_wait = "\rnext check in 2 s, attempt 2 of 2"
                                  "\rnext check in 1 s, attempt 2 of 2" +
                                  erase;
  const std::string not_yet = "branding settings have not been updated yet\n";
  struct Case {
    std::string name;
    int second_status;
    std::string screen;
  };
  const Case cases[] = {
      {"success", 200,
       "waiting for branding settings to update\n" + first_wait + not_yet +
           second_wait +
           "\nNew branding settings have been successfully updated for the "
           "provided certificate.\n"
           "Please create a CNAME record for your domain that will point to "
           "\"branded-dc1.test\".\n"},
      {"failure", 503,
       "waiting for branding settings to update\n" + first_wait + not_yet +
           second_wait + not_yet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHTTPClient client;
    client.Answer(503);
    client.Answer(c.second_status);
    std::ostringstream screen;
    FakeClock clock;

    const Status result =
        verifyBrandingUpdated(client, "https://mc-dc1.test", "portal.test", 1,
                              2, screen, "", Waiting{clock, &screen});

    EXPECT_EQ(static_cast<bool>(result), c.second_status == 200);
    EXPECT_EQ(screen.str(), c.screen);
  }
}

}  // namespace
}  // namespace ossimar
