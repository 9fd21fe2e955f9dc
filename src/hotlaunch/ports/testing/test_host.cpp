/*
 * Builds an engine from test doubles and real ports, then runs it frame by frame, each frame
 * followed by a network phase. Services passed in the options replace the defaults, which are
 * curl, the disk and settings in memory. The stepping methods differ in what ends the loop and in
 * how much time a frame is told has passed.
 */
#include "hotlaunch/ports/testing/test_host.h"

#include <thread>

#include "hotlaunch/ports/desktop/curl_http_client.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/portable/lua_runtime.h"

namespace hotlaunch::platform::testing {

TestHost::TestHost(std::unique_ptr<Settings> settings, std::unique_ptr<JavaBridge> java)
    : TestHost(TestHostOptions{.settings = std::move(settings), .java = std::move(java)}) {}

TestHost::TestHost(TestHostOptions options) {
  EngineServices services;
  auto log = std::make_unique<CapturedLog>();
  auto resources = std::make_unique<MemoryResources>();
  auto device = std::make_unique<DesktopDevice>(false);
  // The raw pointers are taken before the moves below leave these unique_ptrs null.
  log_ = log.get();
  resources_ = resources.get();
  device_ = device.get();
  services.log = std::move(log);
  services.resources = std::move(resources);
  services.device = std::move(device);
  services.http = options.http ? std::move(options.http) : std::make_unique<CurlHttpClient>();
  services.codeRuntime = std::make_unique<LuaRuntime>();
  services.files = options.files ? std::move(options.files) : std::make_unique<PosixFileSystem>();
  services.settings =
      options.settings ? std::move(options.settings) : std::make_unique<MemorySettings>();
  services.java = std::move(options.java);
  services.application.persistentDataPath = (storage_.path() / "data").string();
  services.application.streamingAssetsPath = (storage_.path() / "package").string();
  std::filesystem::create_directories(services.application.persistentDataPath);
  std::filesystem::create_directories(services.application.streamingAssetsPath);
  // Made through the file service as well, since one passed in the options may not be the disk;
  // this has to come before services is moved into the engine.
  services.files->CreateFolders(services.application.persistentDataPath);
  services.files->CreateFolders(services.application.streamingAssetsPath);
  engine_ = std::make_unique<Engine>(std::move(services));
}

TestHost::~TestHost() = default;

bool TestHost::StepUntil(const std::function<bool()>& done, double timeoutSeconds, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (!done()) {
    // Checked after done, so a condition that already holds succeeds even with a timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    engine_->RunFrame(seconds);
    engine_->RunNetworkPhase(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  }
  return true;
}

void TestHost::StepRealTime(double realSeconds) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::duration<double>(realSeconds);
  auto last = Clock::now();
  while (Clock::now() < end) {
    auto next = last + std::chrono::milliseconds(16);
    // A frame gets the real time since the previous RunFrame returned; the first gets almost none.
    engine_->RunFrame(std::chrono::duration<double>(Clock::now() - last).count());
    last = Clock::now();
    engine_->RunNetworkPhase(next);
    std::this_thread::sleep_until(next);
  }
}

void TestHost::Step(int frames, double seconds) {
  for (int i = 0; i < frames; ++i) {
    engine_->RunFrame(seconds);
    // The deadline is already reached on arrival, so a scripted client answers just the requests
    // waiting at that point.
    engine_->RunNetworkPhase(std::chrono::steady_clock::now());
  }
}

}  // namespace hotlaunch::platform::testing
