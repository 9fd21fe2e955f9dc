#pragma once
// The device services that the engine offers beside the scene: system information, the
// clipboard, one short vibration and opening a web address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

struct SystemInfo {
  std::string deviceModel;
  std::string operatingSystem;  // name and version in one text
  std::string processorType;
  int32_t processorCount = 0;
  int32_t systemMemorySize = 0;  // MiB
  std::string deviceUniqueIdentifier;
  float batteryLevel = -1;  // -1 when the device has no battery
  // The free space of the app's storage, where the host stands in for a phone and says
  // it; none: the device does not say (its storage's own figure counts).
  std::optional<int64_t> storageFreeBytes;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual const SystemInfo& Info() const = 0;
  // Opens `url` with the system's default handler.
  virtual void OpenURL(std::string_view url) = 0;
  virtual void SetClipboard(std::string_view text) = 0;
  virtual std::string GetClipboard() = 0;
  // One short vibration.
  virtual void Vibrate() = 0;
};

}  // namespace hotlaunch::platform
