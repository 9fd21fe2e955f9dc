/*
 * Builds an engine for tests on a captured log, in-memory resources and folders below storage_.
 * The engine owns the services, while the host keeps plain pointers for the tests to reach them.
 */
#include "platform/testing/test_host.h"

namespace hotlaunch::platform::testing {

TestHost::TestHost(std::unique_ptr<Settings> settings) {
  EngineServices services;
  auto log = std::make_unique<CapturedLog>();
  auto resources = std::make_unique<MemoryResources>();
  auto device = std::make_unique<DesktopDevice>(false);
  // The pointers are taken before the moves below empty the unique_ptrs; they are valid only while
  // the engine keeps the services.
  log_ = log.get();
  resources_ = resources.get();
  device_ = device.get();
  services.log = std::move(log);
  services.resources = std::move(resources);
  services.device = std::move(device);
  // Without settings from the caller, an in-memory set is used.
  services.settings = settings ? std::move(settings) : std::make_unique<MemorySettings>();
  services.application.persistentDataPath = (storage_.path() / "data").string();
  services.application.streamingAssetsPath = (storage_.path() / "package").string();
  std::filesystem::create_directories(services.application.persistentDataPath);
  std::filesystem::create_directories(services.application.streamingAssetsPath);
  engine_ = std::make_unique<Engine>(std::move(services));
}

TestHost::~TestHost() = default;

void TestHost::Step(int frames, double seconds) {
  for (int i = 0; i < frames; ++i) {
    engine_->RunFrame(seconds);
    // The network phase follows each frame and takes the real clock, whatever `seconds` says.
    engine_->RunNetworkPhase(std::chrono::steady_clock::now());
  }
}

}  // namespace hotlaunch::platform::testing
