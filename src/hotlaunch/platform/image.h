#pragma once
// An image on a scene object; drawn only while it is enabled.
#include "hotlaunch/platform/component.h"

namespace hotlaunch::platform {

class Image : public Component {
 public:
  bool enabled = true;

  void DescribeState(JsonValue& state) const override;
};

}  // namespace hotlaunch::platform
