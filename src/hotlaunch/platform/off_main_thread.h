#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "hotlaunch/platform/task.h"

namespace hotlaunch::platform {

// Work that would hold a frame up (a large read, a decrypt, a flush of the disk) runs on a
// thread of its own while frames go on; the task resumes on the first frame after it ended
// and gets its error, if any. A task destroyed meanwhile waits for the thread first.
class OffMainThread {
 public:
  explicit OffMainThread(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (...) {
            error_ = std::current_exception();
          }
          done_.store(true, std::memory_order_release);
        }) {}
  ~OffMainThread() {
    if (thread_.joinable()) thread_.join();
  }
  OffMainThread(const OffMainThread&) = delete;
  OffMainThread& operator=(const OffMainThread&) = delete;
  bool Done() const { return done_.load(std::memory_order_acquire); }
  void Finish() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<bool> done_{false};
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is in place
};

inline Task<void> RunOffMainThread(std::function<void()> work) {
  OffMainThread worker(std::move(work));
  while (!worker.Done()) co_await NextFrame{};
  worker.Finish();
}

}  // namespace hotlaunch::platform
