#pragma once
// The SDK façade: one shared component through which the game code reaches the device and
// the publisher's SDK.
#include <string_view>

#include "launcher/manager.h"
#include "platform/task.h"

namespace hotlaunch::sdk {

class B_SDKManager : public launcher::Manager<B_SDKManager> {
 public:
  static constexpr std::string_view kTypeFullName = "Base.B_SDKManager";

  // Logs "InitSDKManager", waits one frame and ends; it calls no SDK operation.
  platform::Task<void> InitSDKManager();
};

}  // namespace hotlaunch::sdk
