/*
 * Keeps each requested address in memory and logs it, opening nothing.
 */
#include "platform/desktop/memory_device.h"

#include "platform/log.h"

namespace hotlaunch::platform {

void MemoryDevice::OpenURL(std::string_view url) {
  openedUrls_.emplace_back(url);
  LogInfo("OpenURL: " + std::string(url));
}

}  // namespace hotlaunch::platform
