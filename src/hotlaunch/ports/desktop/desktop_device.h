#pragma once
// The desktop's device: system information read off the machine, a clipboard of its own
// (the host may run without a display), vibrations counted, and web addresses handed to
// the desktop's opener when there is a display.
#include <string>
#include <vector>

#include "hotlaunch/platform/device.h"

namespace hotlaunch::platform {

class DesktopDevice : public Device {
 public:
  // `useSystemOpener`: hand addresses to xdg-open (never through a shell); otherwise they
  // are only logged and recorded.
  explicit DesktopDevice(bool useSystemOpener);

  const SystemInfo& Info() const override { return info_; }
  void OpenURL(std::string_view url) override;
  void SetClipboard(std::string_view text) override { clipboard_ = text; }
  std::string GetClipboard() override { return clipboard_; }
  void Vibrate() override { ++vibrations_; }

  SystemInfo& MutableInfo() { return info_; }
  const std::vector<std::string>& openedUrls() const { return openedUrls_; }
  int vibrations() const { return vibrations_; }

 private:
  SystemInfo info_;
  bool useSystemOpener_;
  std::string clipboard_;
  std::vector<std::string> openedUrls_;
  int vibrations_ = 0;
};

// What the machine says about itself.
SystemInfo ProbeSystemInfo();

}  // namespace hotlaunch::platform
