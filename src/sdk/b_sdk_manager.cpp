/*
 * Implements the façade's start step as a coroutine that ends after one frame.
 */
#include "sdk/b_sdk_manager.h"

#include "platform/log.h"

namespace hotlaunch::sdk {

platform::Task<void> B_SDKManager::InitSDKManager() {
  platform::LogInfo("InitSDKManager");
  co_await platform::NextFrame{};
}

}  // namespace hotlaunch::sdk
