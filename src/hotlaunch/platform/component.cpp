/*
 * Runs a component's tasks and dispatches its messages. A started task stays in tasks_ after it
 * ends; its end only raises a flag and notifies the engine, and a later sweep removes it. Queries
 * therefore test IsDone as well as membership in the list.
 */
#include "hotlaunch/platform/component.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::platform {

namespace {
uint64_t NextCoroutineId() {
  // Counts from 1, leaving id 0 for the empty handle that StartCoroutine returns for an invalid
  // task.
  static uint64_t next = 0;
  return ++next;
}
}  // namespace

Component::~Component() {
  StopAllCoroutines();
}

Coroutine Component::StartCoroutine(Task<void> task) {
  if (!task.IsValid()) return {};
  SweepEndedTasks();
  Coroutine started{NextCoroutineId()};
  auto handle = task.GetHandle();
  handle.promise().MakeTopLevel(&Component::OnTopLevelTaskEnd, this);
  // Listed before it first runs, so code inside the task can already find or count it.
  tasks_.push_back(RunningTask{started.id, std::move(task)});
  handle.resume();
  return started;
}

void Component::OnTopLevelTaskEnd(void* self) {
  auto* component = static_cast<Component*>(self);
  // The flag stays up until the next sweep, so several tasks ending in between notify the engine
  // once.
  if (component->hasEndedTasks_) return;
  component->hasEndedTasks_ = true;
  if (Engine* engine = Engine::TryCurrent()) engine->NoteEndedTasks(*component);
}

void Component::SweepEndedTasks() {
  if (!hasEndedTasks_) return;
  hasEndedTasks_ = false;
  std::erase_if(tasks_, [](const RunningTask& t) { return t.task.IsDone(); });
}

bool Component::IsRunning(Coroutine coroutine) const {
  return std::any_of(tasks_.begin(), tasks_.end(), [&](const RunningTask& t) {
    return t.id == coroutine.id && !t.task.IsDone();
  });
}

void Component::StopCoroutine(Coroutine coroutine) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [&](const RunningTask& t) { return t.id == coroutine.id; });
  if (it == tasks_.end()) return;
  Task<void> stopped = std::move(it->task);  // destroyed after it left the list
  tasks_.erase(it);
}

// Repeats until the list stays empty, because tasks started during the destruction land in the
// fresh list.
void Component::StopAllCoroutines() {
  // Destroying a frame can run destructors that start tasks here; move the list out first.
  while (!tasks_.empty()) {
    std::vector<RunningTask> stopped;
    stopped.swap(tasks_);
  }
}

size_t Component::RunningCoroutineCount() const {
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(),
                                           [](const RunningTask& t) { return !t.task.IsDone(); }));
}

void Component::RegisterMessage(std::string method, MessageHandler handler) {
  handlers_[std::move(method)] = std::move(handler);
}

bool Component::HasMessageHandler(std::string_view method) const {
  return handlers_.find(std::string(method)) != handlers_.end();
}

bool Component::HandleMessage(std::string_view method, const std::string& text) {
  auto it = handlers_.find(std::string(method));
  if (it == handlers_.end()) return false;
  // The copy keeps the running function alive if its map entry is replaced.
  MessageHandler handler = it->second;  // a handler may re-register itself
  handler(text);
  return true;
}

std::string Component::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // "hotlaunch::launcher::LoadDll" -> "LoadDll"; template arguments keep their own colons.
  size_t cut = name.rfind("::", name.find('<'));
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

}  // namespace hotlaunch::platform
