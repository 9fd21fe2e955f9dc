#pragma once
// The test host: an engine with a captured log, in-memory settings and resources, a
// device without a display and a per-test temp directory as writable storage. Frames
// are stepped by hand with a fixed length. By default files and HTTP are the real ones;
// a test can hand in its own (an in-memory or failing file system, a scripted client).
#include <functional>
#include <memory>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/java.h"
#include "hotlaunch/ports/desktop/desktop_device.h"
#include "hotlaunch/ports/testing/captured_log.h"
#include "hotlaunch/ports/testing/memory_resources.h"
#include "hotlaunch/ports/testing/memory_settings.h"
#include "hotlaunch/ports/testing/temp_dir.h"

namespace hotlaunch::platform::testing {

// What a test puts in place of the host's own services; each left empty keeps the default.
struct TestHostOptions {
  std::unique_ptr<Settings> settings = nullptr;  // default: in memory
  std::unique_ptr<FileSystem> files = nullptr;   // default: the POSIX file system
  std::unique_ptr<HttpClient> http = nullptr;    // default: libcurl
  std::unique_ptr<JavaBridge> java = nullptr;    // default: none
};

class TestHost {
 public:
  static constexpr double kFrameSeconds = 1.0 / 60;

  // `settings` replaces the in-memory store (for tests on a real settings file); `java`
  // gives the engine a Java bridge.
  explicit TestHost(std::unique_ptr<Settings> settings = nullptr,
                    std::unique_ptr<JavaBridge> java = nullptr);
  // The storage and package folders are created on the given file system too.
  explicit TestHost(TestHostOptions options);
  ~TestHost();

  Engine& engine() { return *engine_; }
  CapturedLog& log() { return *log_; }
  MemoryResources& resources() { return *resources_; }
  DesktopDevice& device() { return *device_; }
  Settings& settings() { return engine_->GetSettings(); }
  FileSystem& files() { return engine_->GetFileSystem(); }
  HttpClient& http() { return engine_->GetHttp(); }
  const std::filesystem::path& storage() const { return storage_.path(); }

  // Runs `frames` frames of `seconds` each, with the network phase after each one.
  void Step(int frames = 1, double seconds = kFrameSeconds);
  // Steps frames (waiting up to 5 ms for network events after each) until `done` holds;
  // false when `timeoutSeconds` of real time pass first.
  bool StepUntil(const std::function<bool()>& done, double timeoutSeconds = 10,
                 double seconds = kFrameSeconds);
  // Runs frames at about 60 per second of real time, scaled time following real time.
  void StepRealTime(double realSeconds);

 private:
  TempDir storage_;
  CapturedLog* log_;
  MemoryResources* resources_;
  DesktopDevice* device_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace hotlaunch::platform::testing
