/*
 * Runs the engine's frame loop and the two inboxes other threads may use, one for messages and one
 * for finished waits. RunFrame advances both clocks, then runs messages, starts, updates and due
 * tasks, and only afterwards removes destroyed objects. RunNetworkPhase fills the time between
 * frames, alternating between the network pump and waits ended on other threads. Components sit in
 * a registry that is walked by index; leaving one only nulls its slot, and SweepEndedTasks
 * compacts the slots later, outside those walks. The constructor installs the engine as the
 * current one, and the destructor withdraws it.
 */
#include "hotlaunch/platform/engine.h"

#include <atomic>
#include <stdexcept>

#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/java.h"

namespace hotlaunch::platform {

namespace {
// Atomic: the native side may look for the engine from a Java thread (messages).
std::atomic<Engine*> g_current = nullptr;
}  // namespace

namespace detail {
Scheduler& InstalledScheduler() {
  return Engine::Current().GetScheduler();
}

// Rethrowing is how the type behind an exception_ptr is recovered, so `error` must not be null.
void ReportTopLevelTaskError(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    LogError(std::string("an error ends the task step: ") + e.what());
  } catch (...) {
    LogError("an error ends the task step: unknown error");
  }
}
}  // namespace detail

// The deadline is absolute and on the scaled clock: at time 10 with seconds 2 the wait is queued
// for 12, and changing timeScale afterwards changes how soon 12 is reached.
Scheduler::WaitId WaitForSeconds::Queue(Scheduler& s, std::coroutine_handle<> h) {
  return s.AtScaledTime(Engine::Current().GetTime().time + seconds, h);
}

// Defaulted here because the header only forward-declares some of the services, and unique_ptr
// needs the complete types to destroy them.
EngineServices::EngineServices() = default;
EngineServices::~EngineServices() = default;
EngineServices::EngineServices(EngineServices&&) noexcept = default;
EngineServices& EngineServices::operator=(EngineServices&&) noexcept = default;

Scheduler::WaitId WaitForSecondsRealtime::Queue(Scheduler& s, std::coroutine_handle<> h) {
  return s.AtUnscaledTime(Engine::Current().GetTime().unscaledTime + seconds, h);
}

Engine::Engine(EngineServices services) : services_(std::move(services)), scene_(*this) {
  // Checked before g_current is set, so a constructor that throws leaves the previously installed
  // engine in place.
  if (!services_.log || !services_.settings || !services_.resources || !services_.device)
    throw std::invalid_argument("an engine needs a log, settings, resources and a device");
  pump_ = services_.http.get();
  g_current = this;
}

CodeRuntime& Engine::GetCodeRuntime() {
  if (!services_.codeRuntime) throw std::logic_error("this host has no code runtime");
  return *services_.codeRuntime;
}

FileSystem& Engine::GetFileSystem() {
  if (!services_.files) throw std::logic_error("this host has no file system");
  return *services_.files;
}

JavaBridge& Engine::GetJava() {
  if (!services_.java) throw std::runtime_error("this host has no Java bridge");
  return *services_.java;
}

HttpClient& Engine::GetHttp() {
  if (!services_.http) throw std::logic_error("this host has no HTTP client");
  return *services_.http;
}

Engine::~Engine() {
  // Components go while this engine is still the current one and its registry still exists, since
  // their teardown may reach both.
  scene_.DestroyAll();
  Engine* self = this;
  // Clears the pointer only if it still names this engine; one constructed later stays installed.
  g_current.compare_exchange_strong(self, nullptr);
}

Engine& Engine::Current() {
  if (!g_current) throw std::logic_error("no engine is installed");
  return *g_current;
}

Engine* Engine::TryCurrent() {
  return g_current;
}

void Engine::SendMessage(std::string object, std::string method, std::string text) {
  std::lock_guard lock(messagesMutex_);
  messages_.push_back(Message{std::move(object), std::move(method), std::move(text)});
}

void Engine::RunFrame(double unscaledDelta) {
  ++time_.frameCount;
  time_.unscaledDeltaTime = unscaledDelta;
  time_.unscaledTime += unscaledDelta;
  // With timeScale 0.5, a delta of 0.02 moves time by 0.01 and unscaledTime by 0.02.
  time_.deltaTime = unscaledDelta * time_.timeScale;
  time_.time += time_.deltaTime;
  scheduler_.BeginFrame(time_.frameCount);

  DeliverMessages();
  StartNewComponents();
  UpdateComponents();
  scheduler_.RunDue(time_.time, time_.unscaledTime);
  scheduler_.RunEndOfFrame();
  scene_.FlushDestroyed();
  SweepEndedTasks();
  services_.log->Flush();
}

void Engine::RunNetworkPhase(std::chrono::steady_clock::time_point until) {
  for (;;) {
    ResumeWokenFromOtherThreads();
    if (pump_ && pump_->Busy()) {
      pump_->Pump(until);  // returns early when other work ended
    } else if (offThreadWaits_ > 0) {
      std::unique_lock lock(wokenMutex_);
      // The predicate is tested under the lock before sleeping, so an id pushed just before the
      // wait is not missed.
      wokenChanged_.wait_until(lock, until, [this] { return !woken_.empty(); });
    } else {
      return;
    }
    ResumeWokenFromOtherThreads();
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

void Engine::WakeFromAnyThread(Scheduler::WaitId id) {
  {
    std::lock_guard lock(wokenMutex_);
    woken_.push_back(id);
  }
  // The network phase may be blocked on the condition variable or inside the pump, so both are
  // nudged.
  wokenChanged_.notify_all();
  if (pump_) pump_->Interrupt();
}

void Engine::ResumeWokenFromOtherThreads() {
  std::vector<Scheduler::WaitId> batch;
  {
    std::lock_guard lock(wokenMutex_);
    // Swapped out so that Wake runs without the lock; code it resumes can call WakeFromAnyThread
    // without deadlocking.
    batch.swap(woken_);
  }
  // A wait whose task was destroyed meanwhile is no longer there; Wake ignores it.
  for (Scheduler::WaitId id : batch) scheduler_.Wake(id);
}

void Engine::DeliverMessages() {
  std::vector<Message> batch;
  {
    std::lock_guard lock(messagesMutex_);
    // A message sent by a handler lands in the emptied queue and waits for the next frame.
    batch.swap(messages_);
  }
  for (const Message& m : batch) {
    GameObject* target = scene_.Find(m.object);
    if (!target) {
      LogWarning("SendMessage: no object \"" + m.object + "\" for method \"" + m.method + "\"");
      continue;
    }
    bool handled = false;
    // A handler may add components to the object; walk by index.
    for (size_t i = 0; i < target->components().size(); ++i) {
      Component* c = target->components()[i].get();
      if (c->IsDestroying() || !c->HasMessageHandler(m.method)) continue;
      handled = true;
      try {
        c->HandleMessage(m.method, m.text);
      } catch (const std::exception& e) {
        LogError(m.object + "." + m.method + ": " + e.what());
      }
    }
    if (!handled)
      LogWarning("SendMessage: object \"" + m.object + "\" has no method \"" + m.method + "\"");
  }
}

void Engine::StartNewComponents() {
  std::vector<ObjectRef<Component>> batch;
  // A component queued during a Start, or put back below as inactive, goes to the fresh list, so
  // this loop ends.
  batch.swap(toStart_);
  for (auto& ref : batch) {
    Component* c = ref.Get();
    if (!c) continue;
    if (!c->gameObject().activeInHierarchy()) {
      toStart_.push_back(ref);  // starts on the first frame its object is active
      continue;
    }
    // Set before the call, so a Start that throws is not repeated and the component still gets its
    // Updates.
    c->started_ = true;
    try {
      c->Start();
    } catch (const std::exception& e) {
      LogError(std::string("Start: ") + e.what());
    }
  }
}

void Engine::UpdateComponents() {
  // Components added during Update start next frame; index access survives growth.
  const size_t count = registry_.size();
  for (size_t i = 0; i < count; ++i) {
    Component* c = registry_[i];
    if (!c || !c->started_ || c->IsDestroying() || !c->gameObject().activeInHierarchy()) continue;
    try {
      c->Update();
    } catch (const std::exception& e) {
      LogError(std::string("Update: ") + e.what());
    }
  }
}

void Engine::SweepEndedTasks() {
  std::vector<ObjectRef<Component>> batch;
  batch.swap(withEndedTasks_);
  for (auto& ref : batch)
    if (Component* c = ref.Get()) c->SweepEndedTasks();
  // Compacts only when more than half the slots are holes: 65 holes in 129 slots qualify, 65 in
  // 130 do not. This keeps the cost of moving entries rare.
  if (registryHoles_ > 64 && registryHoles_ * 2 > registry_.size()) {
    std::erase(registry_, nullptr);
    // Unregister finds a component by its stored index, so each index must follow the move.
    for (size_t i = 0; i < registry_.size(); ++i) registry_[i]->registryIndex_ = i;
    registryHoles_ = 0;
  }
}

// Unlike Update, this also reaches components that have not started or whose object is inactive.
void Engine::SetApplicationFocus(bool hasFocus) {
  const size_t count = registry_.size();
  for (size_t i = 0; i < count; ++i) {
    Component* c = registry_[i];
    if (!c || c->IsDestroying()) continue;
    try {
      c->OnApplicationFocus(hasFocus);
    } catch (const std::exception& e) {
      LogError(std::string("OnApplicationFocus: ") + e.what());
    }
  }
}

size_t Engine::ComponentCount() const {
  return registry_.size() - registryHoles_;
}

void Engine::Register(Component& component) {
  component.registryIndex_ = registry_.size();
  registry_.push_back(&component);
}

void Engine::Unregister(Component& component) {
  size_t i = component.registryIndex_;
  // The slot must still hold this component, so a second call finds null and does not count the
  // hole twice.
  if (i < registry_.size() && registry_[i] == &component) {
    registry_[i] = nullptr;
    ++registryHoles_;
  }
}

void Engine::QueueStart(Component& component) {
  toStart_.push_back(&component);
}

void Engine::NoteEndedTasks(Component& component) {
  withEndedTasks_.push_back(&component);
}

}  // namespace hotlaunch::platform
