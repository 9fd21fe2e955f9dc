#pragma once
// A stopwatch on the monotonic clock: starts stopped, accumulates while running.
#include <chrono>
#include <cstdint>

namespace hotlaunch::platform {

class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;
  void Start() {
    if (!running_) {
      startedAt_ = Clock::now();
      running_ = true;
    }
  }
  void Stop() {
    if (running_) {
      elapsed_ += Clock::now() - startedAt_;
      running_ = false;
    }
  }
  void Reset() {
    elapsed_ = {};
    running_ = false;
  }
  void Restart() {
    Reset();
    Start();
  }
  bool IsRunning() const { return running_; }
  Clock::duration Elapsed() const {
    return running_ ? elapsed_ + (Clock::now() - startedAt_) : elapsed_;
  }
  int64_t ElapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
  }

 private:
  Clock::time_point startedAt_{};
  Clock::duration elapsed_{};
  bool running_ = false;
};

}  // namespace hotlaunch::platform
