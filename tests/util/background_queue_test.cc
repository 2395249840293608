#include "util/background_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ossimar {
namespace {

// Jobs run off the caller's thread, in the order posted, each exactly
// once, and all of them before Finish returns.
TEST(BackgroundQueueTest, RunsEveryPostedJobInOrderBeforeFinishReturns) {
  std::vector<std::size_t> ran;
  std::vector<std::thread::id> threads;
  BackgroundQueue queue([&](std::size_t index) {
    // Slow enough that the posts run ahead of the jobs.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ran.push_back(index);
    threads.push_back(std::this_thread::get_id());
  });
  for (std::size_t i = 0; i < 200; ++i) queue.Post(i);
  queue.Finish();

  ASSERT_EQ(ran.size(), 200u);
  for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], i);
  for (const std::thread::id id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
  }
  queue.Finish();  // again: nothing more to wait for
}

TEST(BackgroundQueueTest, AJobThatThrowsEndsTheWorkAndFinishThrowsIt) {
  std::atomic<int> ran{0};
  BackgroundQueue queue([&](std::size_t index) {
    ++ran;
    if (index == 3) throw std::runtime_error("job 3 failed");
  });
  for (std::size_t i = 0; i < 10; ++i) queue.Post(i);
  try {
    queue.Finish();
    ADD_FAILURE() << "Finish did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "job 3 failed");
  }
  // One worker takes the jobs in order: none after the one that failed.
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace ossimar
