/*
 * Computes a rectangle's size from its parent's size and its own anchors, and solves the same
 * equation backwards to set a size. Nothing is cached: Size and ParentSize call each other up the
 * ancestors until one has no parent or no LayoutRect.
 */
#include "hotlaunch/platform/layout_rect.h"

#include "hotlaunch/platform/scene.h"
#include "hotlaunch/platform/scene_dump.h"

namespace hotlaunch::platform {

Vector2 LayoutRect::ParentSize() const {
  GameObject* parent = gameObject().parent();
  const LayoutRect* rect = parent ? parent->GetComponent<LayoutRect>() : nullptr;
  return rect ? rect->Size() : Vector2{};
}

Vector2 LayoutRect::Size() const {
  const Vector2 parent = ParentSize();
  return {sizeDelta.x + parent.x * (anchorMax.x - anchorMin.x),
          sizeDelta.y + parent.y * (anchorMax.y - anchorMin.y)};
}

void LayoutRect::SetSizeWithCurrentAnchors(Axis axis, float size) {
  const Vector2 parent = ParentSize();
  if (axis == Axis::Horizontal)
    sizeDelta.x = size - parent.x * (anchorMax.x - anchorMin.x);
  else
    sizeDelta.y = size - parent.y * (anchorMax.y - anchorMin.y);
}

void LayoutRect::DescribeState(JsonValue& state) const {
  state.Add("anchorMin", JsonOfVector2(anchorMin));
  state.Add("anchorMax", JsonOfVector2(anchorMax));
  state.Add("pivot", JsonOfVector2(pivot));
  state.Add("anchoredPosition", JsonOfVector2(anchoredPosition));
  state.Add("sizeDelta", JsonOfVector2(sizeDelta));
}

}  // namespace hotlaunch::platform
