#pragma once
// Resumable tasks as C++20 coroutines.
//
// A Task is lazy: creating it runs nothing. It starts when it is awaited by another task
// (symmetric transfer into it) or handed to Component::StartCoroutine, which makes it a
// top-level task owned by that component. When a task ends, its awaiting task resumes by
// symmetric transfer, so a long chain of tasks that end at once uses constant stack.
//
// An exception that leaves a task is stored and rethrown in the awaiting task; one that
// leaves a top-level task is logged at error level and ends that task only.
//
// Destroying a Task destroys its frame and, through the locals of that frame, every task
// it is awaiting. A frame that is waiting in the scheduler cancels its wait first.
//
// Awaiting an empty task (default-constructed or moved from) throws std::logic_error.
// Awaiting a task by name (an lvalue) leaves its value in the task: awaiting it again gives
// the same value again (`T&`, so a move-only value is borrowed, not taken). Awaiting a
// temporary or `std::move(task)` moves the value out; doing that a second time throws
// std::logic_error rather than hand out a moved-from value.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "hotlaunch/platform/scheduler.h"

namespace hotlaunch::platform {

template <class T = void>
class Task;

namespace detail {

// Writes the error line for an exception that left a top-level task.
void ReportTopLevelTaskError(std::exception_ptr error) noexcept;

class TaskPromiseBase {
 public:
  TaskPromiseBase() = default;
  TaskPromiseBase(const TaskPromiseBase&) = delete;
  TaskPromiseBase& operator=(const TaskPromiseBase&) = delete;
  ~TaskPromiseBase() {
    if (scheduler_) scheduler_->Cancel(waitId_);
  }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      TaskPromiseBase& p = self.promise();
      if (p.onTopLevelEnd_) p.onTopLevelEnd_(p.onTopLevelEndContext_);
      return p.continuation_ ? p.continuation_ : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept {
    if (topLevel_)
      ReportTopLevelTaskError(std::current_exception());
    else
      exception_ = std::current_exception();
  }

  // Scheduler bookkeeping of the wait this frame is suspended in.
  void SetWait(Scheduler* scheduler, Scheduler::WaitId id) {
    scheduler_ = scheduler;
    waitId_ = id;
  }
  void ClearWait() { scheduler_ = nullptr; }

  void SetContinuation(std::coroutine_handle<> continuation) { continuation_ = continuation; }
  void MakeTopLevel(void (*onEnd)(void*), void* context) {
    topLevel_ = true;
    onTopLevelEnd_ = onEnd;
    onTopLevelEndContext_ = context;
  }
  void RethrowIfFailed() const {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  Scheduler* scheduler_ = nullptr;
  Scheduler::WaitId waitId_ = 0;
  bool topLevel_ = false;
  void (*onTopLevelEnd_)(void*) = nullptr;
  void* onTopLevelEndContext_ = nullptr;
};

template <class T>
class TaskPromise : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  // The value, left in place (an awaited lvalue task).
  T& Result() {
    RethrowIfFailed();
    if (taken_) throw std::logic_error("the task's value was already moved out");
    return *value_;
  }
  // The value, moved out (an awaited temporary); at most once.
  T TakeResult() {
    T& value = Result();
    taken_ = true;
    return std::move(value);
  }

 private:
  std::optional<T> value_;
  bool taken_ = false;
};

template <>
class TaskPromise<void> : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void Result() { RethrowIfFailed(); }
  void TakeResult() { RethrowIfFailed(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Destroy(); }

  bool IsValid() const { return static_cast<bool>(handle_); }
  bool IsDone() const { return !handle_ || handle_.done(); }
  Handle GetHandle() const { return handle_; }

  // `co_await task`: the value stays in the task.
  auto operator co_await() & {
    struct Awaiter : AwaiterBase {
      decltype(auto) await_resume() { return this->child.promise().Result(); }
    };
    return Awaiter{{Awaited()}};
  }
  // `co_await MakeTask()` or `co_await std::move(task)`: the value is moved out.
  auto operator co_await() && {
    struct Awaiter : AwaiterBase {
      T await_resume() { return this->child.promise().TakeResult(); }
    };
    return Awaiter{{Awaited()}};
  }

 private:
  struct AwaiterBase {
    Handle child;
    bool await_ready() const noexcept { return child.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
      child.promise().SetContinuation(caller);
      return child;  // start (or go on with) the child by symmetric transfer
    }
  };
  Handle Awaited() const {
    if (!handle_) throw std::logic_error("awaiting an empty task");
    return handle_;
  }
  void Destroy() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Base of the awaitables that park the awaiting task in the scheduler.
template <class Derived>
class SchedulerAwaitable {
 public:
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> handle) {
    static_assert(std::is_base_of_v<TaskPromiseBase, P>, "only tasks can wait in the scheduler");
    promise_ = &handle.promise();
    Scheduler& scheduler = CurrentScheduler();
    promise_->SetWait(&scheduler, static_cast<Derived*>(this)->Queue(scheduler, handle));
  }
  void await_resume() noexcept {
    if (promise_) promise_->ClearWait();
  }

 private:
  static Scheduler& CurrentScheduler();
  TaskPromiseBase* promise_ = nullptr;
};
Scheduler& InstalledScheduler();
template <class Derived>
Scheduler& SchedulerAwaitable<Derived>::CurrentScheduler() {
  return InstalledScheduler();
}
}  // namespace detail

// co_await NextFrame{}: resume in the next frame's task phase.
struct NextFrame : detail::SchedulerAwaitable<NextFrame> {
  Scheduler::WaitId Queue(Scheduler& s, std::coroutine_handle<> h) { return s.AtNextFrame(h); }
};

// co_await EndOfFrame{}: resume after this frame's Update and task phases.
struct EndOfFrame : detail::SchedulerAwaitable<EndOfFrame> {
  Scheduler::WaitId Queue(Scheduler& s, std::coroutine_handle<> h) { return s.AtEndOfFrame(h); }
};

// co_await WaitForSeconds{s}: resume once scaled time has moved on by s seconds. With the
// time scale at 0 the wait never ends.
struct WaitForSeconds : detail::SchedulerAwaitable<WaitForSeconds> {
  explicit WaitForSeconds(double s) : seconds(s) {}
  double seconds;
  Scheduler::WaitId Queue(Scheduler& s, std::coroutine_handle<> h);
};

// co_await WaitForSecondsRealtime{s}: resume once s real seconds have passed, whatever the
// time scale.
struct WaitForSecondsRealtime : detail::SchedulerAwaitable<WaitForSecondsRealtime> {
  explicit WaitForSecondsRealtime(double s) : seconds(s) {}
  double seconds;
  Scheduler::WaitId Queue(Scheduler& s, std::coroutine_handle<> h);
};

namespace detail {
// What tasks run side by side share: how many have not ended, who waits for them, and the
// first error one of them raised.
struct JoinState {
  size_t left = 0;
  std::coroutine_handle<> waiter;
  std::exception_ptr error;
};

// The frame that runs one task of a group and tells the group when it has ended.
class Joiner {
 public:
  struct promise_type {
    JoinState* state = nullptr;
    Joiner get_return_object() noexcept {
      return Joiner(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        JoinState& s = *self.promise().state;
        return --s.left == 0 && s.waiter ? std::exchange(s.waiter, {}) : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      if (!state->error) state->error = std::current_exception();
    }
  };
  explicit Joiner(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Joiner(Joiner&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Joiner(const Joiner&) = delete;
  ~Joiner() {
    if (handle_) handle_.destroy();
  }
  std::coroutine_handle<promise_type> handle() const { return handle_; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

template <class T>
Joiner RunJoined(Task<T>& task) {
  co_await task;
}

struct JoinAwaiter {
  std::vector<Joiner>& joiners;
  JoinState& state;
  bool await_ready() const noexcept { return joiners.empty(); }
  bool await_suspend(std::coroutine_handle<> waiter) {
    // One count for this starting loop, so that tasks that end at once cannot resume the
    // waiter before every task has started.
    state.left = joiners.size() + 1;
    state.waiter = waiter;
    for (Joiner& j : joiners) j.handle().resume();
    if (--state.left > 0) return true;
    state.waiter = {};
    return false;
  }
  void await_resume() const {
    if (state.error) std::rethrow_exception(state.error);
  }
};
}  // namespace detail

// A task started at once beside its owner, which may destroy it (and with it any wait it is
// in) at any time: for work that lasts only as long as something else does.
template <class T>
class Alongside {
 public:
  explicit Alongside(Task<T> task) : task_(std::move(task)), joiner_(detail::RunJoined(task_)) {
    state_.left = 1;
    joiner_.handle().promise().state = &state_;
    joiner_.handle().resume();
  }
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;
  bool Done() const { return state_.left == 0; }

 private:
  Task<T> task_;
  detail::JoinState state_;
  detail::Joiner joiner_;  // last: destroyed first, while the task it runs still exists
};

// Runs the tasks side by side: each starts, in order, and runs to its first wait; the
// returned task ends when every one of them has ended. The first error any of them raised
// is rethrown then (the others still run to their ends). Destroying the returned task
// destroys the tasks that are still running.
template <class T>
Task<void> WhenAll(std::vector<Task<T>> tasks) {
  detail::JoinState state;
  std::vector<detail::Joiner> joiners;
  joiners.reserve(tasks.size());
  for (Task<T>& task : tasks) {
    joiners.push_back(detail::RunJoined(task));
    joiners.back().handle().promise().state = &state;
  }
  co_await detail::JoinAwaiter{joiners, state};
}

}  // namespace hotlaunch::platform
