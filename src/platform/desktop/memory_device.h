#pragma once
// A device without a display: its own clipboard, and opened addresses written to the log.
#include <string>
#include <vector>

#include "platform/device.h"

namespace hotlaunch::platform {

class MemoryDevice : public Device {
 public:
  void OpenURL(std::string_view url) override;
  void SetClipboard(std::string_view text) override { clipboard_ = text; }
  std::string GetClipboard() override { return clipboard_; }
  const std::vector<std::string>& openedUrls() const { return openedUrls_; }

 private:
  std::string clipboard_;
  std::vector<std::string> openedUrls_;
};

}  // namespace hotlaunch::platform
