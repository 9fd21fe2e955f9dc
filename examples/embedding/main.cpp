// A launcher host of a studio's own on the installed library: the desktop port's host, set
// up with one call, a native side that says when its SDK is ready, and frames until the
// game's code has taken over.
//   embedding DATA_DIR PACKAGE_DIR RESOURCES_DIR
// DATA_DIR is the writable storage (created when missing), PACKAGE_DIR the packaged assets
// (hotlaunch publish --app-package), RESOURCES_DIR holds GameVersion.json and, to reach a
// version server, config.json.
#include <cstdio>
#include <exception>
#include <string>

#include "hotlaunch/gameapi/host_setup.h"
#include "hotlaunch/ports/desktop/desktop_host.h"

int main(int argc, char** argv) {
  using namespace hotlaunch;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR PACKAGE_DIR RESOURCES_DIR\n", argv[0]);
    return 2;
  }
  try {
    platform::DesktopHostOptions options;
    options.dataDir = argv[1];
    options.packageDir = argv[2];
    options.resourcesDir = argv[3];
    options.frames = 600;  // 10 s at 60 frames a second, however the launch goes
    platform::DesktopHost host(options);

    // The one call: the SDK implementation (B_SdkPC here: this host has no Java bridge),
    // the game code's interface, and the start scene with the launcher.
    launcher::StartScene scene = gameapi::SetUpHost(host.engine());
    host.WatchLabel(*scene.label);

    // The native side: once its SDK is ready it tells the launcher, and the launch starts.
    // A message sent before the first frame waits for it.
    host.engine().SendMessage(std::string(launcher::kLauncherObjectName), "OnSdkInitSuccess", "");

    using State = launcher::LoadDll::GameStartState;
    host.OnFrame([&] {
      const State state = scene.launcher->GameStart();
      if (state == State::HandedOver) host.Stop("the game took over");
      if (state == State::Failed) host.Stop("the game could not start");
    });
    host.Run();
    const bool handedOver = scene.launcher->GameStart() == State::HandedOver;
    std::printf("embedding: %s\n", handedOver ? "the game took over" : "the game did not start");
    return handedOver ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embedding: %s\n", e.what());
    return 2;
  }
}
