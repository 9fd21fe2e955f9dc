#pragma once
// What `hotlaunch run` shows of the scene: the screen it is laid out for (--screen WxH)
// and the scene dump written when the host stops (--dump-scene FILE).
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::tools {

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// "1080x1800": two whole numbers from 1 to kMaxScreenSide joined by "x"; none otherwise.
inline constexpr int kMaxScreenSide = 100'000;
std::optional<ScreenSize> ParseScreenSize(std::string_view text);

// Writes the scene as JSON (the format in platform/scene_dump.h) to `file`, replacing it
// in one step; std::runtime_error naming the file when it cannot be written.
void WriteSceneDump(platform::Engine& engine, const std::string& file);

}  // namespace hotlaunch::tools
