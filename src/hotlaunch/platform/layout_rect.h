#pragma once
// The layout rectangle of a scene object on a canvas. Its anchors are fractions of the
// parent's rectangle; along an axis where the two anchors differ the rectangle stretches
// with the parent, and sizeDelta is what it adds to the stretched span. Where they are equal
// (a point anchor) sizeDelta is the size itself.
#include "hotlaunch/platform/component.h"
#include "hotlaunch/platform/vector2.h"

namespace hotlaunch::platform {

class LayoutRect : public Component {
 public:
  enum class Axis { Horizontal, Vertical };

  Vector2 anchorMin{0.5f, 0.5f};
  Vector2 anchorMax{0.5f, 0.5f};
  Vector2 pivot{0.5f, 0.5f};
  Vector2 anchoredPosition{};
  Vector2 sizeDelta{100, 100};

  // The rectangle's size: sizeDelta plus the share of the parent's size that the anchors
  // span. A parent without a layout rectangle counts as size 0.
  Vector2 Size() const;
  // Makes the size along `axis` equal to `size` without moving the anchors.
  void SetSizeWithCurrentAnchors(Axis axis, float size);

  void DescribeState(JsonValue& state) const override;

 private:
  Vector2 ParentSize() const;
};

}  // namespace hotlaunch::platform
