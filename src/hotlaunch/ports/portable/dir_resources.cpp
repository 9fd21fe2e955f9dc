/*
 * Finds named resources as files in one directory. A name comes without its extension; FileOf
 * checks it and tries the known extensions, and both loading and the origin text build on its
 * answer.
 */
#include "hotlaunch/ports/portable/dir_resources.h"

#include "hotlaunch/ports/portable/files.h"

namespace hotlaunch::platform {

namespace {
constexpr const char* kExtensions[] = {".json", ".txt", ".bytes"};

// Resource names are plain names, never paths.
bool PlainName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "." &&
         name != "..";
}
}  // namespace

std::optional<std::filesystem::path> DirResources::FileOf(std::string_view name) const {
  if (!PlainName(name)) return std::nullopt;
  // The order decides when several files share a name: with a.json and a.txt present, "a" is
  // a.json.
  for (const char* extension : kExtensions) {
    std::filesystem::path file =
        std::filesystem::path(directory_) / (std::string(name) + extension);
    // With an error code, a failing lookup counts as no file and does not throw.
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> DirResources::LoadText(std::string_view name) {
  std::optional<std::filesystem::path> file = FileOf(name);
  if (!file) return std::nullopt;
  return ReadWholeFile(*file);
}

std::string DirResources::Origin(std::string_view name) const {
  if (!PlainName(name)) return {};
  std::error_code ec;
  // For a resource that isn't there, this names the .json path it would have.
  std::filesystem::path file = FileOf(name).value_or(std::filesystem::path(directory_) /
                                                     (std::string(name) + kExtensions[0]));
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute.lexically_normal()).string();
}

}  // namespace hotlaunch::platform
