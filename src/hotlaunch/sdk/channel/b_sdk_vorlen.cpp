/*
 * Hands two requests to methods of the current Android activity: opening the album, and the extra
 * calls chosen by number.
 */
#include "hotlaunch/sdk/channel/b_sdk_vorlen.h"

#include <string>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::sdk {

void B_SdkVorlen::OpenAlbum(const std::string&, int32_t, int32_t) {
  // The native side picks the picture and its size itself: nothing is passed.
  platform::LogInfo("OpenAlbum进B");
  CurrentActivity().Call("startPhoto");
  platform::LogInfo("OpenAlbum  Call");
}

void B_SdkVorlen::ExtraAPI(int32_t flag, const std::string& exInfo) {
  platform::JavaObject activity = CurrentActivity();
  platform::LogInfo("sdk ExtraAPI:" + std::to_string(flag) + "," + exInfo);
  // Flags 1 and 2 pass exInfo on, flag 3 drops it; another flag leaves only the log line above and
  // reaches no Java method.
  switch (flag) {
    case 1:
      activity.Call("DySdkLog", exInfo);
      break;
    case 2:
      activity.Call("LoginResponse", exInfo);
      break;
    case 3:
      activity.Call("showPrivacy");
      break;
    default:
      break;
  }
}

}  // namespace hotlaunch::sdk
