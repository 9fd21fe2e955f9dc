/*
 * Makes an engine a launcher host in a fixed order: settle the SDK choice, set the manager's
 * factory, bind the game interface, then build the start scene that relies on them.
 */
#include "hotlaunch/gameapi/host_setup.h"

#include <memory>
#include <stdexcept>

#include "hotlaunch/gameapi/game_api.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"

namespace hotlaunch::gameapi {

launcher::StartScene SetUpHost(platform::Engine& engine, HostSdk sdk) {
  if (sdk == HostSdk::Automatic) sdk = engine.HasJava() ? HostSdk::BuildRecord : HostSdk::Desktop;
  // Automatic is already resolved, so only an explicit BuildRecord can fail, before any factory or
  // binding is changed.
  if (sdk == HostSdk::BuildRecord && !engine.HasJava())
    throw std::runtime_error(
        "the Android SDK implementations call through the engine's Java bridge, which this "
        "host has none of: set the host up with HostSdk::Desktop");
  // The manager picks its implementation while the launcher is created, so first.
  if (sdk == HostSdk::Desktop)
    sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  else
    sdk::B_SDKManager::SetImplementationFactory(nullptr);
  BindGameApi(engine.GetCodeRuntime());
  return launcher::BuildStartScene(engine.GetScene());
}

}  // namespace hotlaunch::gameapi
