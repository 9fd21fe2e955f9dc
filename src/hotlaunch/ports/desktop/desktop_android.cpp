#include "hotlaunch/ports/desktop/desktop_android.h"

#include <thread>

#include "hotlaunch/ports/desktop/desktop_device.h"

namespace hotlaunch::platform {

namespace {
int32_t KindCode(const DeviceAnswer& answer) {
  return static_cast<int32_t>(answer.kind);
}
}  // namespace

void ApplyDeviceProfile(JavaBridge& java, const DeviceProfile& profile) {
  const JavaClass phone = java.FindClass(DesktopAndroid::kPhoneClass);
  for (int32_t slot = 0; slot < 2; ++slot) {
    const DeviceAnswer& imei = profile.imei[static_cast<size_t>(slot)];
    phone.CallStatic("setImei", slot, KindCode(imei), imei.text);
  }
  phone.CallStatic("setMeid", KindCode(profile.meid), profile.meid.text);
  phone.CallStatic("setAndroidId", KindCode(profile.androidId), profile.androidId.text);
  if (profile.packageName) phone.CallStatic("setPackageName", *profile.packageName);
}

DesktopAndroid::DesktopAndroid(Engine& engine, const DeviceProfile& profile,
                               const std::vector<SdkInitAnswer>& init)
    : java_(engine.GetJava()) {
  ApplyDeviceProfile(java_, profile);
  if (auto* device = dynamic_cast<DesktopDevice*>(&engine.GetDevice()))
    device->MutableInfo().batteryLevel = profile.batteryLevel;

  // Finishing the activity is where an app saves what it keeps (and the log sends out what
  // it held): the relaunch that follows may end this process at any moment.
  const JavaClass phone = java_.FindClass(kPhoneClass);
  phone.CallStatic("setEcho", true);  // "[android] …" lines on stderr, like a phone's log
  phone.CallStatic("setOnFinish", java_.MakeRunnable([&engine, main = std::this_thread::get_id()] {
    if (std::this_thread::get_id() != main) return;
    engine.GetSettings().Save();
    engine.GetLog().Flush();  // the lines this frame held back, before the process ends
  }));

  sdk_ = java_.New("com.hotlaunch.desktop.ProfileChannelSdk");
  sdk_.Call("setPackageId", KindCode(profile.packageId), profile.packageId.text);
  for (const auto& [method, reply] : profile.answers)
    sdk_.Call("setAnswer", method, reply.text, reply.afterFrames);
  for (const SdkInitAnswer& answer : init)
    sdk_.Call("planInit", static_cast<int32_t>(answer.frame), answer.ok);
  activity_ = java_.New("com.hotlaunch.app.GameActivity", sdk_);
  activity_.Call("onCreate");
}

void DesktopAndroid::BeforeFrame(uint64_t frame) {
  sdk_.Call("frame", static_cast<int32_t>(frame));
}

}  // namespace hotlaunch::platform
