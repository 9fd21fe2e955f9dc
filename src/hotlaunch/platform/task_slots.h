#pragma once
// A number of slots that tasks take in the order they asked (main thread only):
//   co_await slots.Take();  ...  slots.Give();
// A slot given back goes at once to the task that has waited longest, which resumes
// inside the call to Give (so a task waiting for a transfer slot starts its transfer in
// the same network phase). A task destroyed while waiting loses its place.
#include <deque>

#include "hotlaunch/platform/task.h"

namespace hotlaunch::platform {

class TaskSlots {
 public:
  explicit TaskSlots(int slots) : free_(slots) {}
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  class TakeAwaiter : public detail::SchedulerAwaitable<TakeAwaiter> {
   public:
    explicit TakeAwaiter(TaskSlots& slots) : slots_(slots) {}
    bool await_ready() {
      if (slots_.free_ == 0 || !slots_.waiting_.empty()) return false;
      --slots_.free_;
      return true;
    }
    Scheduler::WaitId Queue(Scheduler& scheduler, std::coroutine_handle<> handle) {
      const Scheduler::WaitId id = scheduler.Parked(handle);
      slots_.waiting_.push_back(id);
      return id;
    }

   private:
    TaskSlots& slots_;
  };
  [[nodiscard]] TakeAwaiter Take() { return TakeAwaiter(*this); }
  // Whether a Take now would get a slot at once.
  bool Available() const { return free_ > 0 && waiting_.empty(); }

  void Give() {
    Scheduler& scheduler = detail::InstalledScheduler();
    while (!waiting_.empty()) {
      const Scheduler::WaitId next = waiting_.front();
      waiting_.pop_front();
      if (scheduler.Wake(next)) return;  // the slot went with it
    }
    ++free_;
  }

 private:
  int free_;
  std::deque<Scheduler::WaitId> waiting_;
};

}  // namespace hotlaunch::platform
