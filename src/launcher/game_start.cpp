#include "launcher/load_dll.h"
#include "platform/log.h"

namespace hotlaunch::launcher {

void LoadDll::StartGame() {
  // The bundles are gathered; the code runtime that starts the game is not part of this
  // build yet.
  platform::LogInfo("StartGame: " + std::to_string(s_assetDatas.size()) + " bundle(s) collected");
}

}  // namespace hotlaunch::launcher
