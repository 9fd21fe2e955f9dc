// Runs one update pass in the desktop host and exits: 0 on the success outcome, 3 on the
// failure outcome; prints the frame times of the pass on stdout. The crash-consistency
// check kills it at random moments.
//   update_pass_host --base URL --storage DIR --resources DIR [--fps N] [--downloads N]
//                    [--patches] [--packs] [--release-key PEM] [--ca-file PEM]
// With --release-key the pass takes only releases signed by that key; --ca-file trusts the
// certificates of that file instead of the system's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/ports/desktop/curl_http_client.h"
#include "hotlaunch/ports/desktop/desktop_host.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"
#include "hotlaunch/server/b_php_manager.h"

using namespace hotlaunch;

int main(int argc, char** argv) {
  std::string base, storage, resources, releaseKey, caFile;
  int fps = 0;
  // Patches and packs on, as the launcher configuration would say.
  server::URLConfig config;
  for (int i = 1; i < argc; ++i) {
    // The flags stand alone; every other option takes the word after it.
    if (!std::strcmp(argv[i], "--patches")) {
      config.patches = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--packs")) {
      config.packs = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (!std::strcmp(argv[i - 1], "--base")) base = value;
    if (!std::strcmp(argv[i - 1], "--storage")) storage = value;
    if (!std::strcmp(argv[i - 1], "--resources")) resources = value;
    if (!std::strcmp(argv[i - 1], "--fps")) fps = std::atoi(value);
    if (!std::strcmp(argv[i - 1], "--release-key")) releaseKey = value;
    if (!std::strcmp(argv[i - 1], "--ca-file")) caFile = value;
    if (!std::strcmp(argv[i - 1], "--downloads"))
      launcher::LoadDll::DownloadsInFlight = std::atoi(value);
  }
  if (config.patches || config.packs) server::B_PhpManager::config = config;
  if (base.empty() || storage.empty() || resources.empty()) {
    std::fprintf(stderr, "usage: update_pass_host --base URL --storage DIR --resources DIR\n");
    return 2;
  }
  platform::DesktopHostOptions options;
  options.dataDir = storage;
  options.resourcesDir = resources;
  options.fps = fps;
  platform::DesktopHost host(options);
  if (!caFile.empty()) {
    platform::HttpClient::Settings settings = host.engine().GetHttp().GetSettings();
    settings.caFile = caFile;
    host.engine().GetHttp().SetSettings(settings);
  }
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  launcher::StartScene scene = launcher::BuildStartScene(host.engine().GetScene());
  host.engine().RunFrame(0);  // the first frame creates the wait list
  if (!releaseKey.empty()) scene.launcher->SetReleaseKeys({platform::ReadWholeFile(releaseKey)});
  launcher::LoadDll::SetUpdateLocations(base + "StreamingAssets/",
                                        host.engine().Application().persistentDataPath + "/");
  bool failed = false;
  // When the first content byte arrived, to a frame's precision (the benchmarks divide it
  // by the round trip).
  const auto started = std::chrono::steady_clock::now();
  double firstByteMs = -1;
  host.OnFrame([&] {
    if (firstByteMs < 0 && scene.launcher->DownloadProgress().bytesDone > 0)
      firstByteMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
  });
  scene.launcher->StartCoroutine(
      scene.launcher->DownLoadAssets([&] { host.engine().Quit(); }, [&] { failed = true; }));
  host.Run();
  // How evenly frames went while the pass ran (the benchmarks read this line).
  const platform::DesktopHost::FrameStats f = host.FrameTimeStats();
  std::printf("frames: %zu, target %.1f ms, median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
              f.frames, f.targetMs, f.medianMs, f.p99Ms, f.maxMs);
  if (auto* curl = dynamic_cast<platform::CurlHttpClient*>(&host.engine().GetHttp()))
    std::printf("connections opened %llu, first content byte after %.1f ms\n",
                static_cast<unsigned long long>(curl->ConnectionsOpened()), firstByteMs);
  return failed ? 3 : 0;
}
