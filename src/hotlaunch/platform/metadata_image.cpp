/*
 * Converts between the metadata text and its struct. The parser consumes the bytes line by line,
 * with two flags deciding whether the mark, the module or a type must come next; the first
 * mismatch ends it without a partial image.
 */
#include "hotlaunch/platform/metadata_image.h"

namespace hotlaunch::platform {

namespace {
std::optional<MetadataImage> Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}
// Refuses spaces and control bytes. The unsigned cast lets bytes from 0x80 up pass where char is
// signed.
bool IsName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return true;
}
}  // namespace

std::optional<MetadataImage> ParseMetadataImage(std::string_view bytes, std::string* why) {
  MetadataImage image;
  int lineNumber = 0;
  bool sawMark = false, sawModule = false;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view{} : bytes.substr(lf + 1);
    ++lineNumber;
    // Done before the empty test, so a blank line ending in CRLF is skipped as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(lineNumber);
    if (!sawMark) {
      if (line != "HLMETA 1") return Fail(why, where + ": not a metadata image (no \"HLMETA 1\")");
      sawMark = true;
    } else if (!sawModule) {
      // The prefix test must come first: substr(7) throws on a line shorter than 7 bytes.
      if (line.substr(0, 7) != "module " || !IsName(line.substr(7)))
        return Fail(why, where + ": \"module <name>\" expected");
      image.module = line.substr(7);
      sawModule = true;
    } else {
      if (line.substr(0, 5) != "type " || !IsName(line.substr(5)))
        return Fail(why, where + ": \"type <name>\" expected");
      image.types.emplace_back(line.substr(5));
    }
  }
  if (!sawModule) return Fail(why, "not a metadata image (no module line)");
  return image;
}

// Names must satisfy IsName for the result to parse back.
std::string WriteMetadataImage(const MetadataImage& image) {
  std::string out = "HLMETA 1\nmodule " + image.module + "\n";
  for (const std::string& type : image.types) out += "type " + type + "\n";
  return out;
}

}  // namespace hotlaunch::platform
