#include "hotlaunch/sdk/channel/b_sdk_vorlen.h"

#include "hotlaunch/platform/log.h"

namespace hotlaunch::sdk {

void B_SdkVorlen::OpenAlbum(const std::string&, int32_t, int32_t) {
  platform::LogInfo("OpenAlbum进B");
  RequireBridge("startPhoto");
}

void B_SdkVorlen::ExtraAPI(int32_t, const std::string&) {
  // The current activity comes first, before the log line.
  RequireBridge("ExtraAPI");
}

}  // namespace hotlaunch::sdk
