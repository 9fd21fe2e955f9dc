#pragma once
// The engine host: the service root that system code reaches the way game code reaches an
// engine's static API. A host (the desktop host, the test host) builds one with its
// services; constructing it installs it as the current engine.
//
// Frame order (RunFrame): deliver queued messages · Start of new components · Update ·
// resume tasks due this frame · end-of-frame tasks · remove destroyed objects. The host
// then runs the network phase until the next frame is due.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hotlaunch/platform/device.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/network_pump.h"
#include "hotlaunch/platform/resources.h"
#include "hotlaunch/platform/scene.h"
#include "hotlaunch/platform/scheduler.h"
#include "hotlaunch/platform/settings.h"

namespace hotlaunch::platform {

struct Time {
  double time = 0;               // scaled seconds since start
  double deltaTime = 0;          // scaled length of the current frame
  double unscaledTime = 0;       // real seconds since start
  double unscaledDeltaTime = 0;  // real length of the current frame
  double timeScale = 1;          // 0 freezes scaled time (and every WaitForSeconds)
  uint64_t frameCount = 0;       // frames begun so far
};

struct Screen {
  static constexpr int kNeverSleep = -1;
  static constexpr int kSystemSetting = -2;
  int width = 720;
  int height = 1280;
  int sleepTimeout = kSystemSetting;
};

struct ApplicationInfo {
  std::string persistentDataPath;   // writable storage, no trailing "/"
  std::string streamingAssetsPath;  // packaged read-only assets
  std::string identifier = "com.hotlaunch.desktop";
  // A web build hosted in a web shell: the launch fetches the bundles straight into memory
  // and writes no content to storage.
  bool webShell = false;
};

// The services a host hands to its engine.
class HttpClient;
class CodeRuntime;
class FileSystem;
class JavaBridge;

struct EngineServices {
  EngineServices();
  ~EngineServices();
  EngineServices(EngineServices&&) noexcept;
  EngineServices& operator=(EngineServices&&) noexcept;

  std::unique_ptr<Log> log;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Resources> resources;
  std::unique_ptr<Device> device;
  std::unique_ptr<HttpClient> http;  // also the network pump
  std::unique_ptr<CodeRuntime> codeRuntime;
  std::unique_ptr<FileSystem> files;
  std::unique_ptr<JavaBridge> java;  // Android, or a desktop host with a JVM
  ApplicationInfo application;
};

class HttpClient;

class Engine {
 public:
  explicit Engine(EngineServices services);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The installed engine; std::logic_error when there is none.
  static Engine& Current();
  static Engine* TryCurrent();

  Scene& GetScene() { return scene_; }
  Scheduler& GetScheduler() { return scheduler_; }
  Time& GetTime() { return time_; }
  Screen& GetScreen() { return screen_; }
  const ApplicationInfo& Application() const { return services_.application; }
  ApplicationInfo& Application() { return services_.application; }  // hosts set it up
  Log& GetLog() { return *services_.log; }
  Settings& GetSettings() { return *services_.settings; }
  Resources& GetResources() { return *services_.resources; }
  Device& GetDevice() { return *services_.device; }
  // The HTTP client; std::logic_error when the host has none.
  HttpClient& GetHttp();
  // The code runtime of the game's modules; std::logic_error when the host has none.
  CodeRuntime& GetCodeRuntime();
  bool HasCodeRuntime() const { return services_.codeRuntime != nullptr; }
  // The file system of storage and the packaged assets; std::logic_error when the host
  // has none.
  FileSystem& GetFileSystem();
  // The Java bridge; std::runtime_error when the host has none, so that a call through it
  // fails the way a failing Java call does.
  JavaBridge& GetJava();
  bool HasJava() const { return services_.java != nullptr; }

  // Queues a message for the first active object named `object`; delivered on the main
  // thread at the start of the next frame. Safe from any thread.
  void SendMessage(std::string object, std::string method, std::string text);

  // One frame, `unscaledDelta` real seconds after the previous one.
  void RunFrame(double unscaledDelta);
  // The network phase: pumps outside events until `until`, and resumes the tasks whose work
  // on other threads ended. Without a pump, or with nothing in flight and no such work, it
  // returns at once and the host waits as it likes.
  void RunNetworkPhase(std::chrono::steady_clock::time_point until);
  // A task parked in the scheduler waits for work on another thread (main thread; +1 when
  // it parks, -1 when it goes on or is destroyed): the network phase then waits for it.
  void CountOffThreadWait(int delta) { offThreadWaits_ += delta; }
  // Safe from any thread: the parked wait `id` resumes in the network phase (at once when
  // one is under way).
  void WakeFromAnyThread(Scheduler::WaitId id);
  void SetNetworkPump(NetworkPump* pump) { pump_ = pump; }
  NetworkPump* GetNetworkPump() const { return pump_; }

  // Tells every live component that the app gained or lost focus.
  void SetApplicationFocus(bool hasFocus);

  void Quit() { quitRequested_ = true; }
  bool QuitRequested() const { return quitRequested_; }

  size_t ComponentCount() const;

 private:
  friend class GameObject;
  friend class Component;
  friend class Scene;
  struct Message {
    std::string object, method, text;
  };

  void Register(Component& component);
  void Unregister(Component& component);
  void QueueStart(Component& component);
  void NoteEndedTasks(Component& component);
  void DeliverMessages();
  void StartNewComponents();
  void UpdateComponents();
  void SweepEndedTasks();

  EngineServices services_;
  Time time_;
  Screen screen_;
  bool quitRequested_ = false;
  NetworkPump* pump_ = nullptr;
  // The scheduler outlives the scene: task frames cancel their waits as they are destroyed.
  Scheduler scheduler_;
  std::vector<Component*> registry_;  // every live component, in creation order
  size_t registryHoles_ = 0;
  std::vector<ObjectRef<Component>> toStart_;
  std::vector<ObjectRef<Component>> withEndedTasks_;
  // Waits that work on other threads ended, and how many such waits there are.
  void ResumeWokenFromOtherThreads();
  std::mutex wokenMutex_;
  std::condition_variable wokenChanged_;
  std::vector<Scheduler::WaitId> woken_;
  int offThreadWaits_ = 0;
  std::mutex messagesMutex_;
  std::vector<Message> messages_;
  Scene scene_;
};

}  // namespace hotlaunch::platform
