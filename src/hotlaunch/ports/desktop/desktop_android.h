#pragma once
// The Android side of the desktop host, on its JVM: the stand-ins of the Android classes
// answer as a device profile says, and the app's activity (com.hotlaunch.app.GameActivity)
// becomes the engine's current activity, driving a channel SDK that answers from the
// profile frame by frame (com.hotlaunch.desktop.ProfileChannelSdk). The activity tells the
// launcher when its SDK is ready, as the init plan says.
#include <cstdint>
#include <vector>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/java.h"
#include "hotlaunch/ports/desktop/device_profile.h"

namespace hotlaunch::platform {

// The SDK's init answer (ready or failed) at an engine frame.
struct SdkInitAnswer {
  uint64_t frame;
  bool ok;
};

class DesktopAndroid {
 public:
  // `engine` must have a Java bridge whose VM has hotlaunch.jar on its class path.
  DesktopAndroid(Engine& engine, const DeviceProfile& profile,
                 const std::vector<SdkInitAnswer>& init);

  // Before engine frame `frame` (the host's frame count after it): the SDK's answers due
  // by then go out, to be delivered at the start of that frame.
  void BeforeFrame(uint64_t frame);

  const JavaObject& activity() const { return activity_; }
  const JavaObject& sdk() const { return sdk_; }

  static constexpr const char* kPhoneClass = "com.hotlaunch.desktop.Phone";

 private:
  JavaBridge& java_;
  JavaObject sdk_;
  JavaObject activity_;
};

// Sets the desktop phone's answers (the Java side's com.hotlaunch.desktop.Phone).
void ApplyDeviceProfile(JavaBridge& java, const DeviceProfile& profile);

}  // namespace hotlaunch::platform
