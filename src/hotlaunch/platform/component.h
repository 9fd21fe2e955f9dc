#pragma once
// A component on a scene object. The engine calls Awake when it is added, Start on its
// first frame, Update every frame, OnApplicationFocus on focus changes and OnDestroy
// before it goes away. Messages from native code reach the handlers it registers by name.
// Tasks started here live on this component and are destroyed with it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotlaunch/platform/object_ref.h"
#include "hotlaunch/platform/task.h"

namespace hotlaunch::platform {

class GameObject;
class Engine;
class JsonValue;

// The handle of a started top-level task.
struct Coroutine {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

class Component : public SceneItem {
 public:
  using MessageHandler = std::function<void(const std::string& text)>;

  Component() = default;
  ~Component() override;

  GameObject& gameObject() const { return *owner_; }

  virtual void Awake() {}
  virtual void Start() {}
  virtual void Update() {}
  virtual void OnApplicationFocus(bool /*hasFocus*/) {}
  virtual void OnDestroy() {}

  // What a scene dump shows of the component: its class name (by default the C++ class
  // name without its namespaces) and its public state as members added to `state`.
  virtual std::string ClassName() const;
  virtual void DescribeState(JsonValue& /*state*/) const {}

  // Runs `task` now until its first wait and keeps it until it ends or this component is
  // destroyed.
  Coroutine StartCoroutine(Task<void> task);
  bool IsRunning(Coroutine coroutine) const;
  void StopCoroutine(Coroutine coroutine);
  void StopAllCoroutines();
  size_t RunningCoroutineCount() const;

  // Calls the handler registered for `method`; false when there is none.
  bool HandleMessage(std::string_view method, const std::string& text);
  bool HasMessageHandler(std::string_view method) const;

 protected:
  void RegisterMessage(std::string method, MessageHandler handler);

 private:
  friend class GameObject;
  friend class Engine;

  struct RunningTask {
    uint64_t id;
    Task<void> task;
  };
  static void OnTopLevelTaskEnd(void* self);
  void SweepEndedTasks();

  GameObject* owner_ = nullptr;
  bool started_ = false;
  size_t registryIndex_ = 0;
  bool hasEndedTasks_ = false;
  std::unordered_map<std::string, MessageHandler> handlers_;
  std::vector<RunningTask> tasks_;
};

}  // namespace hotlaunch::platform
