#pragma once
// A text label on a scene object. Hosts draw it; the revision tells them when it changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "hotlaunch/platform/component.h"

namespace hotlaunch::platform {

class TextLabel : public Component {
 public:
  const std::string& text() const { return text_; }
  void SetText(std::string_view text) {
    if (text == text_) return;
    text_.assign(text);  // reuses the buffer
    ++revision_;
  }
  uint64_t revision() const { return revision_; }

  void DescribeState(JsonValue& state) const override;

 private:
  std::string text_;
  uint64_t revision_ = 0;
};

}  // namespace hotlaunch::platform
