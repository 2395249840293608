#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ossimar {

/// Runs `job` for each index posted to it, in the order posted, on a
/// thread of its own, so that the caller goes on meanwhile; when no thread
/// can be started, each job runs in Post itself. A job touches nothing the
/// caller touches until Finish has returned. A job that throws ends the
/// queue's work, and Finish throws it again. What is posted after Finish
/// runs in Post.
class BackgroundQueue {
 public:
  explicit BackgroundQueue(std::function<void(std::size_t)> job);
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;
  /// Waits for the job under way; the rest of what is posted is dropped
  /// (Finish was not reached: the caller is on its way out).
  ~BackgroundQueue();

  void Post(std::size_t index);
  /// Waits until every posted job has run; throws what a job threw.
  void Finish();

 private:
  void Work();

  std::function<void(std::size_t)> job_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::size_t> waiting_;
  bool finishing_ = false;
  std::exception_ptr failure_;
  std::optional<std::thread> thread_;
};

}  // namespace ossimar
