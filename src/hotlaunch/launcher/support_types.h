#pragma once
// Small types the game code may name; the launcher never creates or calls them.
#include "hotlaunch/platform/component.h"

namespace hotlaunch::launcher {

// A component with no behaviour of its own, for hosting tasks on an object.
class CoroutineRunner : public platform::Component {};

class WindowsHelper {
 public:
  WindowsHelper() = default;
};

}  // namespace hotlaunch::launcher

namespace hotlaunch::WebGLSDK {

class SDK {
 public:
  SDK() = default;
};

}  // namespace hotlaunch::WebGLSDK
