#pragma once
// The web host: an engine with the web build's services, run on the browser's frames
// (emscripten_set_main_loop: each animation frame runs one frame, then the network phase).
// Between frames a network event runs the network phase at once, so a request that
// completes resumes its task without waiting for the next frame. The screen follows the
// page's window (in device pixels) and changes with it.
//
// Built-in resources are files under `resourcesDir` in the page's in-memory file system
// (the page puts them there before the program starts); storage and the package are
// folders of that file system, and a web-shell launch writes nothing to them.
#include <functional>
#include <memory>
#include <string>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::platform {

struct WebHostOptions {
  std::string resourcesDir = "/resources";
  std::string identifier = "com.hotlaunch.web";
  bool webShell = true;
};

class WebHost {
 public:
  explicit WebHost(WebHostOptions options);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  Engine& engine() { return *engine_; }
  // Called after every network phase: after each frame's, and after each one that a
  // network event ran between frames (so a watcher sees every step of a transfer).
  void AfterNetworkPhase(std::function<void()> hook) { afterHook_ = std::move(hook); }
  // Called after every frame, once its network phase is done.
  void AfterFrame(std::function<void()> hook) { frameHook_ = std::move(hook); }
  // Called when the window's size changed, after the engine's screen took it.
  void OnResize(std::function<void()> hook) { resizeHook_ = std::move(hook); }

  // Hands the frames to the browser; returns at once, and the host must live on (the page
  // keeps running after the program's main returns).
  void Run();

  // The host that runs, for the page's callbacks.
  static WebHost* Current() { return current_; }
  void Frame();
  void NetworkPhase();
  void Resized(int width, int height);

 private:
  std::unique_ptr<Engine> engine_;
  std::function<void()> afterHook_;
  std::function<void()> frameHook_;
  std::function<void()> resizeHook_;
  double lastFrameMs_ = 0;
  bool inFrame_ = false;
  static inline WebHost* current_ = nullptr;
};

}  // namespace hotlaunch::platform
