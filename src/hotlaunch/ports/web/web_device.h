#pragma once
// The device of the web build: what the browser tells of itself, a clipboard of the page's
// own (the browser's asks the player), addresses opened in a new tab, and the vibration of
// browsers that have one.
#include <string>

#include "hotlaunch/platform/device.h"

namespace hotlaunch::platform {

class WebDevice : public Device {
 public:
  WebDevice();

  const SystemInfo& Info() const override { return info_; }
  void OpenURL(std::string_view url) override;
  void SetClipboard(std::string_view text) override;
  std::string GetClipboard() override { return clipboard_; }
  void Vibrate() override;

 private:
  SystemInfo info_;
  std::string clipboard_;
};

}  // namespace hotlaunch::platform
