#pragma once
// A pair of 32-bit floats: a point, a size or an anchor in layout units.
namespace hotlaunch::platform {

struct Vector2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vector2&) const = default;
};

}  // namespace hotlaunch::platform
