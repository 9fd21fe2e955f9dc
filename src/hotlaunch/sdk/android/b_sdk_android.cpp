#include "hotlaunch/sdk/android/b_sdk_android.h"

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/log.h"

namespace hotlaunch::sdk {

using platform::JavaBridge;
using platform::JavaClass;
using platform::JavaObject;
using platform::JavaText;

namespace {
JavaBridge& Java() {
  return platform::Engine::Current().GetJava();
}

// Runs on the Java thread of the relaunch: starts the app afresh, then ends this process.
// The class reference to android.os.Process goes when the step ends, also when a call fails.
void RelaunchStep(JavaBridge& java, const JavaObject& activity, const JavaText& packageName) {
  JavaObject intent = activity.Call<JavaObject>("getPackageManager")
                          .Call<JavaObject>("getLaunchIntentForPackage", packageName);
  const int32_t clearTop =
      java.FindClass("android.content.Intent").GetStatic<int32_t>("FLAG_ACTIVITY_CLEAR_TOP");
  intent.Call("addFlags", clearTop);
  activity.Call("startActivity", intent);
  const JavaClass process = java.FindClass("android.os.Process");
  process.CallStatic("killProcess", process.CallStatic<int32_t>("myPid"));
}
}  // namespace

JavaObject B_SdkAndroid::CurrentActivity() {
  return Java().FindClass(kPlayerClass).GetStatic<JavaObject>("currentActivity");
}

void B_SdkAndroid::RelaunchGame() {
  JavaBridge& java = Java();
  JavaObject activity = CurrentActivity();
  JavaText packageName = activity.Call<JavaText>("getPackageName");
  JavaObject step = java.MakeRunnable(
      [&java, activity, packageName] { RelaunchStep(java, activity, packageName); });
  java.New("java.lang.Thread", step).Call("start");
  // Not synchronised with the thread: the main thread returns at once.
  activity.Call("finish");
}

float B_SdkAndroid::GetBatteryLevel() {
  return platform::Engine::Current().GetDevice().Info().batteryLevel * 100;
}

std::optional<std::string> B_SdkAndroid::GetDeviceIMEI() {
  // Only the empty text moves on to the next source; an absent one ends the chain.
  JavaText result = "";
  try {
    JavaObject telephony = CurrentActivity().Call<JavaObject>("getSystemService", "phone");
    result = telephony.Call<JavaText>("getImei", 0);
    if (result == "") result = telephony.Call<JavaText>("getImei", 1);
    if (result == "") result = telephony.Call<JavaText>("getMeid");
  } catch (const std::exception&) {
    return "";  // every Java error answers with the empty text
  }
  return result;
}

std::string B_SdkAndroid::ReadAndroidId() {
  try {
    JavaObject resolver = CurrentActivity().Call<JavaObject>("getContentResolver");
    return Java()
        .FindClass("android.provider.Settings$Secure")
        .CallStatic<JavaText>("getString", resolver, "android_id")
        .value_or("");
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
