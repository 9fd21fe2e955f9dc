/*
 * Builds the engine from the web services and lets the browser drive it. Animation frames reach
 * Frame, while fetch events and window resizes come in through two exported C functions; all of
 * them find the host through Current. Each frame ends with a network phase, and further ones run
 * between frames when the page asks for them. Exceptions from the engine's frame and network phase
 * are logged here, so the page keeps running.
 */
#include "hotlaunch/ports/web/web_host.h"

#include <emscripten.h>
#include <emscripten/html5.h>

#include <filesystem>

#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/ports/portable/dir_resources.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/portable/lua_runtime.h"
#include "hotlaunch/ports/web/fetch_http_client.h"
#include "hotlaunch/ports/web/local_storage_settings.h"
#include "hotlaunch/ports/web/page_log.h"
#include "hotlaunch/ports/web/web_device.h"

// clang-format off
EM_JS(void, hotlaunch_host_install, (), {
  Module["hotlaunchNetworkPhase"] = () => _hotlaunch_web_network_phase();
  const resized = () => {
    const ratio = window.devicePixelRatio || 1;
    _hotlaunch_web_resized(Math.max(1, Math.round(window.innerWidth * ratio)),
                           Math.max(1, Math.round(window.innerHeight * ratio)));
  };
  window.addEventListener("resize", resized);
  resized();
});
// clang-format on

extern "C" {
EMSCRIPTEN_KEEPALIVE void hotlaunch_web_network_phase() {
  if (hotlaunch::platform::WebHost* host = hotlaunch::platform::WebHost::Current())
    host->NetworkPhase();
}
EMSCRIPTEN_KEEPALIVE void hotlaunch_web_resized(int width, int height) {
  if (hotlaunch::platform::WebHost* host = hotlaunch::platform::WebHost::Current())
    host->Resized(width, height);
}
}

namespace hotlaunch::platform {

namespace {
// The main loop takes a plain function without arguments, so the host is looked up on each call;
// with none left, the frame does nothing.
void RunFrameOfCurrentHost() {
  if (WebHost* host = WebHost::Current()) host->Frame();
}
}  // namespace

WebHost::WebHost(WebHostOptions options) {
  EngineServices services;
  services.log = std::make_unique<PageLog>();
  services.settings = std::make_unique<LocalStorageSettings>(options.identifier);
  services.resources = std::make_unique<DirResources>(options.resourcesDir);
  services.device = std::make_unique<WebDevice>();
  services.http = std::make_unique<FetchHttpClient>();
  services.codeRuntime = std::make_unique<LuaRuntime>();
  services.files = std::make_unique<PosixFileSystem>();
  services.application.persistentDataPath = "/data";
  services.application.streamingAssetsPath = "/package";
  services.application.identifier = options.identifier;
  services.application.webShell = options.webShell;
  // Has to come before the Engine is made: the move below leaves `services.files` empty.
  services.files->CreateFolders(services.application.persistentDataPath);
  services.files->CreateFolders(services.application.streamingAssetsPath);
  engine_ = std::make_unique<Engine>(std::move(services));
  // The install call reports the window size at once, through Current, so both the engine and
  // `current_` must be in place before it.
  current_ = this;
  hotlaunch_host_install();
}

WebHost::~WebHost() {
  emscripten_cancel_main_loop();
  if (current_ == this) current_ = nullptr;
}

void WebHost::Run() {
  lastFrameMs_ = emscripten_get_now();
  // 0: on the browser's animation frames; false: main returns and the page runs on.
  emscripten_set_main_loop(RunFrameOfCurrentHost, 0, false);
}

void WebHost::Frame() {
  const double now = emscripten_get_now();
  // Milliseconds to seconds: a gap of 20 ms gives 0.02. Without an earlier time the first frame
  // gets 0.
  const double delta = lastFrameMs_ > 0 ? (now - lastFrameMs_) / 1000 : 0;
  lastFrameMs_ = now;
  inFrame_ = true;
  try {
    engine_->RunFrame(delta);
  } catch (const std::exception& e) {
    LogError(std::string("web host: the frame failed: ") + e.what());
  }
  // Reached after a failed frame too, and needed before the next line, since NetworkPhase returns
  // at once while the flag is set.
  inFrame_ = false;
  NetworkPhase();
  if (frameHook_) frameHook_();
}

void WebHost::NetworkPhase() {
  if (inFrame_) return;  // the frame's own network phase follows it
  try {
    // The browser delivers events between calls; a pass over what has arrived is all one
    // call can do.
    engine_->RunNetworkPhase(std::chrono::steady_clock::now());
  } catch (const std::exception& e) {
    LogError(std::string("web host: the network phase failed: ") + e.what());
  }
  engine_->GetLog().Flush();
  if (afterHook_) afterHook_();
}

// Sizes are in device pixels: a window of 1280 by 720 at a ratio of 1.5 arrives as 1920 by 1080.
// An unchanged size does not reach the hook.
void WebHost::Resized(int width, int height) {
  Screen& screen = engine_->GetScreen();
  if (screen.width == width && screen.height == height) return;
  screen.width = width;
  screen.height = height;
  if (resizeHook_) resizeHook_();
}

}  // namespace hotlaunch::platform
