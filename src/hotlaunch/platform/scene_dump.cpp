#include "hotlaunch/platform/scene_dump.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hotlaunch/platform/canvas_scaler.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/image.h"
#include "hotlaunch/platform/text_label.h"

namespace hotlaunch::platform {

JsonValue JsonOfFloat(float value) {
  // A float widened to double prints as 777.7777709960938; its own shortest form is
  // 777.7778, which is what the value means.
  if (!std::isfinite(value)) return JsonValue(nullptr);  // JSON has no form for them
  // The fewest digits that read back as the same float (what std::to_chars would give; the
  // web build's libc++ has no floating-point to_chars).
  char text[32];
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  double shortest = std::strtod(text, nullptr);
  // Whole numbers print without a fraction, while they are exact as integers.
  if (std::trunc(shortest) == shortest && std::fabs(shortest) < 0x1p53)
    return JsonValue(static_cast<int64_t>(shortest));
  return JsonValue(shortest);
}

JsonValue JsonOfVector2(Vector2 value) {
  JsonValue v;
  v.Add("x", JsonOfFloat(value.x));
  v.Add("y", JsonOfFloat(value.y));
  return v;
}

void TextLabel::DescribeState(JsonValue& state) const {
  state.Add("text", text_);
}

void CanvasScaler::DescribeState(JsonValue& state) const {
  state.Add("referenceResolution", JsonOfVector2(referenceResolution));
  state.Add("matchWidthOrHeight", JsonOfFloat(matchWidthOrHeight));
}

void Image::DescribeState(JsonValue& state) const {
  state.Add("enabled", enabled);
}

namespace {
JsonValue DescribeObject(const GameObject& object) {
  JsonValue out;
  out.Add("name", object.name());
  out.Add("active", object.activeSelf());
  JsonArray components;
  for (const auto& component : object.components()) {
    if (component->IsDestroying()) continue;
    JsonValue c;
    c.Add("class", component->ClassName());
    component->DescribeState(c);
    components.push_back(std::move(c));
  }
  out.Add("components", std::move(components));
  JsonArray children;
  for (const auto& child : object.children())
    if (!child->IsDestroying()) children.push_back(DescribeObject(*child));
  out.Add("children", std::move(children));
  return out;
}
}  // namespace

JsonValue DescribeScene(Engine& engine) {
  JsonValue out;
  out.Add("format", 1);
  JsonValue screen;
  screen.Add("width", engine.GetScreen().width);
  screen.Add("height", engine.GetScreen().height);
  out.Add("screen", std::move(screen));
  JsonArray objects;
  for (const auto& root : engine.GetScene().roots())
    if (!root->IsDestroying()) objects.push_back(DescribeObject(*root));
  out.Add("objects", std::move(objects));
  return out;
}

}  // namespace hotlaunch::platform
