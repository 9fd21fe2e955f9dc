#pragma once
// One call that makes an engine a launcher host with the standard pieces: the SDK
// implementation behind B_SDKManager, the game code's interface bound into the code
// runtime, and the start scene with the launcher and its loading label. The host then runs
// frames and, as the native side, sends OnSdkInitSuccess to the launcher's object
// (launcher::kLauncherObjectName) once its SDK is ready: that message, and nothing else,
// starts the launch (examples/embedding shows a whole host).
#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/engine.h"

namespace hotlaunch::gameapi {

// The implementation B_SDKManager creates.
enum class HostSdk {
  Automatic,    // BuildRecord when the engine has a Java bridge, Desktop otherwise
  Desktop,      // B_SdkPC, the desktop implementation: no Java bridge needed
  BuildRecord,  // the Android rule: B_SdkVorlen when the record's FormalSdk is set, else
                // B_SdkAndroid; both call through the engine's Java bridge
};

// Run once, on the main thread, with `engine` installed and before its first frame.
// std::runtime_error for BuildRecord on an engine without a Java bridge; errors of the
// launcher's creation step (an unreadable build version record) reach the caller as
// BuildStartScene gives them.
launcher::StartScene SetUpHost(platform::Engine& engine, HostSdk sdk = HostSdk::Automatic);

}  // namespace hotlaunch::gameapi
