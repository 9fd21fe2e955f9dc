#pragma once
// Where suspended tasks wait: the next frame, the end of the frame, a point in scaled time,
// or an outside event (an HTTP request) that wakes them. Each wait has an id; a task frame
// that is destroyed while waiting cancels its id first, so no queue ever holds a handle to
// freed memory. Main thread only.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace hotlaunch::platform {

class Scheduler {
 public:
  using WaitId = uint64_t;

  WaitId AtNextFrame(std::coroutine_handle<> handle);
  WaitId AtEndOfFrame(std::coroutine_handle<> handle);
  // Resumes once the scaled time reaches `due`, and never in the frame that queued it.
  WaitId AtScaledTime(double due, std::coroutine_handle<> handle);
  // The same on the real (unscaled) clock, which a time scale of 0 does not stop.
  WaitId AtUnscaledTime(double due, std::coroutine_handle<> handle);
  // Waits until Wake(id) is called from the network phase.
  WaitId Parked(std::coroutine_handle<> handle);

  // Forgets a wait; unknown or finished ids are ignored.
  void Cancel(WaitId id);
  // Resumes a parked wait now; false when the id is no longer waiting.
  bool Wake(WaitId id);

  // Frame phases, called by the engine in this order once per frame.
  void BeginFrame(uint64_t frame);
  void RunDue(double scaledTime, double unscaledTime);
  void RunEndOfFrame();

  std::size_t WaitingCount() const { return waiting_.size(); }

 private:
  WaitId Add(std::coroutine_handle<> handle);
  bool Resume(WaitId id);

  struct Timer {
    WaitId id;
    uint64_t queuedFrame;
  };

  WaitId nextId_ = 1;
  uint64_t frame_ = 0;
  std::unordered_map<WaitId, std::coroutine_handle<>> waiting_;
  std::vector<WaitId> nextFrame_, dueThisFrame_;
  std::vector<WaitId> endOfFrame_, endOfFrameRunning_;
  using Timers = std::multimap<double, Timer>;
  void RunTimers(Timers& timers, double now);
  Timers timers_, unscaledTimers_;
};

}  // namespace hotlaunch::platform
