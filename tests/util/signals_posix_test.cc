// The signal handler set-up that the countdown and sync share: our handler
// first, then the disposition the signal had before, and that disposition
// back in place afterwards.

#include "util/signals_posix.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>

namespace ossimar {
namespace {

// What ran, in order: 1 for ours, 2 for the earlier handler.
volatile std::sig_atomic_t order[4];
volatile std::sig_atomic_t ran = 0;

constinit SignalHandlers handlers;

void Note(int who) {
  if (ran < 4) order[ran] = who;
  ran = ran + 1;
}
void Earlier(int) { Note(2); }
void Ours(int number) {
  Note(1);
  handlers.PassOn(number);
}

void (*HandlerOf(int number))(int) {
  struct sigaction now {};
  sigaction(number, nullptr, &now);
  return now.sa_handler;
}

class SignalHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ran = 0;
    for (int signal : {SIGUSR1, SIGUSR2}) {
      struct sigaction before {};
      sigaction(signal, nullptr, &before);
      saved_[signal == SIGUSR1 ? 0 : 1] = before;
    }
  }
  void TearDown() override {
    sigaction(SIGUSR1, &saved_[0], nullptr);
    sigaction(SIGUSR2, &saved_[1], nullptr);
  }

  struct sigaction saved_[2];
};

TEST_F(SignalHandlersTest, OursRunsFirstThenTheEarlierDispositionTakesOver) {
  std::signal(SIGUSR1, &Earlier);
  constexpr int kSignals[] = {SIGUSR1};
  handlers.Install(kSignals, &Ours);
  EXPECT_EQ(HandlerOf(SIGUSR1), &Ours);

  std::raise(SIGUSR1);

  ASSERT_EQ(ran, 2);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 2);
  // The signal now takes its earlier course without us.
  EXPECT_EQ(HandlerOf(SIGUSR1), &Earlier);
  handlers.Restore();
}

TEST_F(SignalHandlersTest, RestorePutsBackEachReplacedDisposition) {
  std::signal(SIGUSR1, &Earlier);
  std::signal(SIGUSR2, SIG_DFL);
  constexpr int kSignals[] = {SIGUSR1, SIGUSR2};
  handlers.Install(kSignals, &Ours);
  EXPECT_EQ(HandlerOf(SIGUSR1), &Ours);
  EXPECT_EQ(HandlerOf(SIGUSR2), &Ours);

  handlers.Restore();

  EXPECT_EQ(HandlerOf(SIGUSR1), &Earlier);
  EXPECT_EQ(HandlerOf(SIGUSR2), SIG_DFL);
  EXPECT_EQ(ran, 0);
}

TEST_F(SignalHandlersTest, AnIgnoredSignalStaysIgnored) {
  std::signal(SIGUSR1, &Earlier);
  std::signal(SIGUSR2, SIG_IGN);
  constexpr int kSignals[] = {SIGUSR1, SIGUSR2};
  handlers.Install(kSignals, &Ours);

  EXPECT_EQ(HandlerOf(SIGUSR2), SIG_IGN);
  std::raise(SIGUSR2);
  EXPECT_EQ(ran, 0);

  handlers.Restore();
  EXPECT_EQ(HandlerOf(SIGUSR2), SIG_IGN);
  EXPECT_EQ(HandlerOf(SIGUSR1), &Earlier);
}

}  // namespace
}  // namespace ossimar
