#include "util/background_queue.h"

#include <system_error>
#include <utility>

namespace ossimar {

BackgroundQueue::BackgroundQueue(std::function<void(std::size_t)> job)
    : job_(std::move(job)) {
  try {
    thread_.emplace([this] { Work(); });
  } catch (const std::system_error&) {
    // Post runs the jobs itself.
  }
}

BackgroundQueue::~BackgroundQueue() {
  if (!thread_) return;
  {
    // Left by a caller on its way out: what has not started is dropped.
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
    finishing_ = true;
  }
  posted_.notify_one();
  thread_->join();
}

void BackgroundQueue::Post(std::size_t index) {
  if (!thread_) {
    // Here too a job that throws ends the work, and Finish throws it.
    if (failure_) return;
    try {
      job_(index);
    } catch (...) {
      failure_ = std::current_exception();
    }
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(index);
  }
  posted_.notify_one();
}

void BackgroundQueue::Finish() {
  if (thread_) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
    }
    posted_.notify_one();
    thread_->join();
    thread_.reset();
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void BackgroundQueue::Work() {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.wait(lock, [this] { return finishing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // finishing, and nothing left
      index = waiting_.front();
      waiting_.pop_front();
    }
    try {
      job_(index);
    } catch (...) {
      // Thrown where the caller waits for the jobs; none runs after it.
      const std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      waiting_.clear();
      return;
    }
  }
}

}  // namespace ossimar
