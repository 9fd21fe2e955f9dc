#pragma once
// The scene as JSON, for hosts that show what a launch built (`hotlaunch run --dump-scene`)
// and for tests. The format is stable; members are only ever added:
//
//   {"format": 1,
//    "screen": {"width": W, "height": H},
//    "objects": [OBJECT, ...]}                 the root objects, in creation order
//   OBJECT = {"name": "...", "active": bool,   its own active flag
//             "components": [{"class": "CanvasScaler", ...its public state}, ...],
//             "children": [OBJECT, ...]}
//
// Objects marked for destruction are left out. Floats are written as the shortest decimal
// that reads back as the same 32-bit value (whole numbers without a fraction), and
// infinities and NaN as null.
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/vector2.h"

namespace hotlaunch::platform {

class Engine;

JsonValue DescribeScene(Engine& engine);

// The JSON forms of the layout types: a number, and {"x": …, "y": …}.
JsonValue JsonOfFloat(float value);
JsonValue JsonOfVector2(Vector2 value);

}  // namespace hotlaunch::platform
