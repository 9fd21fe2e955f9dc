#include "hotlaunch/sdk/android/b_sdk_android.h"

#include <stdexcept>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/log.h"

namespace hotlaunch::sdk {

void B_SdkAndroid::RequireBridge(const char* call) {
  throw std::runtime_error(std::string(call) +
                           ": the engine's Java bridge is not available in this host");
}

void B_SdkAndroid::RelaunchGame() {
  RequireBridge("RelaunchGame");
}

float B_SdkAndroid::GetBatteryLevel() {
  return platform::Engine::Current().GetDevice().Info().batteryLevel * 100;
}

std::string B_SdkAndroid::GetDeviceIMEI() {
  try {
    RequireBridge("GetDeviceIMEI");
  } catch (const std::exception&) {
    return "";  // every Java error answers with the empty text
  }
}

std::string B_SdkAndroid::ReadAndroidId() {
  try {
    RequireBridge("GetDeviceId");
  } catch (const std::exception&) {
    return "";
  }
}

std::string B_SdkAndroid::GetDeviceId() {
  std::string id = ReadAndroidId();
  platform::LogInfo("sdk GetDeviceId");
  return id;
}

std::string B_SdkAndroid::GetPackageName() {
  return platform::Engine::Current().Application().identifier;
}

}  // namespace hotlaunch::sdk
