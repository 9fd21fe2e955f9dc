#pragma once
// The device services that the engine offers beside the scene: opening a web address and
// the system clipboard.
#include <string>
#include <string_view>

namespace hotlaunch::platform {

class Device {
 public:
  virtual ~Device() = default;
  virtual void OpenURL(std::string_view url) = 0;
  virtual void SetClipboard(std::string_view text) = 0;
  virtual std::string GetClipboard() = 0;
};

}  // namespace hotlaunch::platform
