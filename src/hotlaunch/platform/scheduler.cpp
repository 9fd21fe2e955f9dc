#include "hotlaunch/platform/scheduler.h"

#include <utility>

namespace hotlaunch::platform {

Scheduler::WaitId Scheduler::Add(std::coroutine_handle<> handle) {
  WaitId id = nextId_++;
  waiting_.emplace(id, handle);
  return id;
}

Scheduler::WaitId Scheduler::AtNextFrame(std::coroutine_handle<> handle) {
  WaitId id = Add(handle);
  nextFrame_.push_back(id);
  return id;
}

Scheduler::WaitId Scheduler::AtEndOfFrame(std::coroutine_handle<> handle) {
  WaitId id = Add(handle);
  endOfFrame_.push_back(id);
  return id;
}

Scheduler::WaitId Scheduler::AtScaledTime(double due, std::coroutine_handle<> handle) {
  WaitId id = Add(handle);
  timers_.emplace(due, Timer{id, frame_});
  return id;
}

Scheduler::WaitId Scheduler::AtUnscaledTime(double due, std::coroutine_handle<> handle) {
  WaitId id = Add(handle);
  unscaledTimers_.emplace(due, Timer{id, frame_});
  return id;
}

Scheduler::WaitId Scheduler::Parked(std::coroutine_handle<> handle) {
  return Add(handle);
}

void Scheduler::Cancel(WaitId id) {
  waiting_.erase(id);
}

bool Scheduler::Resume(WaitId id) {
  auto node = waiting_.extract(id);
  if (node.empty()) return false;
  node.mapped().resume();
  return true;
}

bool Scheduler::Wake(WaitId id) {
  return Resume(id);
}

void Scheduler::BeginFrame(uint64_t frame) {
  frame_ = frame;
  // Waits queued from here on belong to the next frame.
  dueThisFrame_.swap(nextFrame_);
  nextFrame_.clear();
}

void Scheduler::RunDue(double scaledTime, double unscaledTime) {
  for (WaitId id : dueThisFrame_) Resume(id);
  dueThisFrame_.clear();
  RunTimers(timers_, scaledTime);
  RunTimers(unscaledTimers_, unscaledTime);
}

void Scheduler::RunTimers(Timers& timers, double now) {
  // Resuming a timer may queue new timers; only those due now and queued before this frame
  // run, so take them out first.
  std::vector<WaitId> due;
  for (auto it = timers.begin(); it != timers.end() && it->first <= now;) {
    if (it->second.queuedFrame < frame_) {
      due.push_back(it->second.id);
      it = timers.erase(it);
    } else {
      ++it;
    }
  }
  for (WaitId id : due) Resume(id);
  // Drop timers whose tasks were destroyed, so the map does not grow without bound.
  for (auto it = timers.begin(); it != timers.end();)
    it = waiting_.count(it->second.id) ? std::next(it) : timers.erase(it);
}

void Scheduler::RunEndOfFrame() {
  // A task that waits for the end of the frame again from here waits for the next one.
  endOfFrameRunning_.swap(endOfFrame_);
  endOfFrame_.clear();
  for (WaitId id : endOfFrameRunning_) Resume(id);
  endOfFrameRunning_.clear();
}

}  // namespace hotlaunch::platform
