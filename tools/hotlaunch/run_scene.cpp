#include "tools/hotlaunch/run_scene.h"

#include <charconv>
#include <stdexcept>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/scene_dump.h"
#include "hotlaunch/ports/portable/files.h"

namespace hotlaunch::tools {

namespace {
std::optional<int> ParseSide(std::string_view text) {
  int value = 0;
  // Digits only, no sign and no leading zero.
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxScreenSide)
    return std::nullopt;
  return value;
}
}  // namespace

std::optional<ScreenSize> ParseScreenSize(std::string_view text) {
  size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::optional<int> width = ParseSide(text.substr(0, x));
  std::optional<int> height = ParseSide(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return ScreenSize{*width, *height};
}

void WriteSceneDump(platform::Engine& engine, const std::string& file) {
  try {
    platform::WriteFileAtomically(file,
                                  platform::WriteJson(platform::DescribeScene(engine)) + "\n");
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot write the scene dump " + file + ": " + e.what());
  }
}

}  // namespace hotlaunch::tools
