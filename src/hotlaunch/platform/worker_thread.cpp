#include "hotlaunch/platform/worker_thread.h"

#include <algorithm>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::platform {

WorkerThread::~WorkerThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  changed_.notify_all();
}

void WorkerThread::Withdraw(const std::shared_ptr<Job>& job) {
  std::unique_lock lock(mutex_);
  if (!job->started) {
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    return;
  }
  changed_.wait(lock, [&] { return job->done; });
}

void WorkerThread::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing is left
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    job->started = true;
    lock.unlock();
    try {
      job->work();
    } catch (...) {
      job->error = std::current_exception();
    }
    lock.lock();
    // Told under the lock and before `done`: the task, woken, waits for `done` before it
    // goes on, and so does one that takes its job back; either way the engine being told
    // is still there until the telling has ended.
    if (job->onDone) job->onDone();
    job->done = true;
    changed_.notify_all();
  }
}

WorkerThread::RunAwaiter::RunAwaiter(WorkerThread& worker, std::function<void()> work)
    : worker_(worker), job_(std::make_shared<Job>()) {
  job_->work = std::move(work);
}

WorkerThread::RunAwaiter::~RunAwaiter() {
  if (!counted_) return;
  // The task went away while waiting: its job must not outlive what it touches.
  worker_.Withdraw(job_);
  Engine::Current().CountOffThreadWait(-1);
}

Scheduler::WaitId WorkerThread::RunAwaiter::Queue(Scheduler& scheduler,
                                                  std::coroutine_handle<> handle) {
  const Scheduler::WaitId id = scheduler.Parked(handle);
  Engine& engine = Engine::Current();
  engine.CountOffThreadWait(+1);
  counted_ = true;
  job_->onDone = [&engine, id] { engine.WakeFromAnyThread(id); };
  worker_.Submit(job_);
  return id;
}

void WorkerThread::RunAwaiter::await_resume() {
  SchedulerAwaitable::await_resume();
  // Woken while the worker may still be telling the engine: let it finish first, as the
  // task may end the engine next.
  worker_.Withdraw(job_);
  if (counted_) {
    counted_ = false;
    Engine::Current().CountOffThreadWait(-1);
  }
  if (job_->error) std::rethrow_exception(job_->error);
}

}  // namespace hotlaunch::platform
