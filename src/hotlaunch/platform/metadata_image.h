#pragma once
// The metadata image of an ahead-of-time compiled module, in our own small text format:
//   line 1: "HLMETA 1"
//   line 2: "module <name>"
//   then any number of "type <name>" lines (the generic instantiations it carries)
// Lines end in LF; blank lines and lines beginning with "#" are skipped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotlaunch::platform {

struct MetadataImage {
  std::string module;
  std::vector<std::string> types;
};

// The image, or nothing when the bytes are not one (`why` says what is wrong).
std::optional<MetadataImage> ParseMetadataImage(std::string_view bytes, std::string* why = nullptr);
std::string WriteMetadataImage(const MetadataImage& image);

}  // namespace hotlaunch::platform
