#pragma once
// The canvas scaler on a loading canvas: lays the canvas out for a reference resolution and
// scales it to the screen by its width, its height or a weight between the two.
#include "hotlaunch/platform/component.h"
#include "hotlaunch/platform/vector2.h"

namespace hotlaunch::platform {

class CanvasScaler : public Component {
 public:
  // The size in layout units the canvas is designed for.
  Vector2 referenceResolution{800, 600};
  // 0 scales by the screen's width, 1 by its height; values between mix the two.
  float matchWidthOrHeight = 0;

  void DescribeState(JsonValue& state) const override;
};

}  // namespace hotlaunch::platform
