#pragma once
// Built-in text resources of the build, loaded by name without extension
// ("GameVersion", "config").
#include <optional>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

class Resources {
 public:
  virtual ~Resources() = default;
  // The resource's text, or nothing when the build has no resource of that name.
  virtual std::optional<std::string> LoadText(std::string_view name) = 0;
  // Where the resource `name` is read from, or would be (a file's path), for messages
  // about it; empty when the resources have no such place.
  virtual std::string Origin(std::string_view /*name*/) const { return {}; }
};

}  // namespace hotlaunch::platform
