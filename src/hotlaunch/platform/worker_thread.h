#pragma once
// One thread that runs the jobs handed to it in the order they came, for work a task hands
// off and waits for without giving up the rest of the network phase (a file landing on
// disk while the next transfer goes on):
//   co_await worker.Run([&] { ... });
// resumes the task in the network phase as soon as the job ended (not a frame later), and
// rethrows the job's error. A task destroyed while its job waits takes the job back; one
// destroyed while its job runs waits for it to end, as what the job touches may be the
// task's own.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "hotlaunch/platform/task.h"

namespace hotlaunch::platform {

class WorkerThread {
 public:
  WorkerThread() = default;
  // Runs the jobs still waiting, then ends the thread.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  struct Job {
    std::function<void()> work;
    std::exception_ptr error;
    bool started = false;  // under the worker's lock
    bool done = false;
    std::function<void()> onDone;  // on the worker thread, before `done`
  };

  class RunAwaiter : public detail::SchedulerAwaitable<RunAwaiter> {
   public:
    RunAwaiter(WorkerThread& worker, std::function<void()> work);
    ~RunAwaiter();
    RunAwaiter(const RunAwaiter&) = delete;
    RunAwaiter& operator=(const RunAwaiter&) = delete;
    Scheduler::WaitId Queue(Scheduler& scheduler, std::coroutine_handle<> handle);
    void await_resume();

   private:
    WorkerThread& worker_;
    std::shared_ptr<Job> job_;
    bool counted_ = false;  // counted as a wait in the engine
  };
  [[nodiscard]] RunAwaiter Run(std::function<void()> work) {
    return RunAwaiter(*this, std::move(work));
  }

 private:
  void Submit(std::shared_ptr<Job> job);
  // Takes a job back that has not started, or waits until it has ended.
  void Withdraw(const std::shared_ptr<Job>& job);
  void Loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // started with the first job
};

}  // namespace hotlaunch::platform
