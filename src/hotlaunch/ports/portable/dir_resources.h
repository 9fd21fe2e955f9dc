#pragma once
// Built-in resources read from a directory: the resource "GameVersion" is the file
// GameVersion.json there (or .txt, .bytes).
#include <filesystem>
#include <optional>
#include <string>

#include "hotlaunch/platform/resources.h"

namespace hotlaunch::platform {

class DirResources : public Resources {
 public:
  explicit DirResources(std::string directory) : directory_(std::move(directory)) {}
  // Throws std::runtime_error when the file exists but cannot be read.
  std::optional<std::string> LoadText(std::string_view name) override;
  // The file the resource is read from; NAME.json in the directory when there is none.
  std::string Origin(std::string_view name) const override;

 private:
  std::optional<std::filesystem::path> FileOf(std::string_view name) const;

  std::string directory_;
};

}  // namespace hotlaunch::platform
