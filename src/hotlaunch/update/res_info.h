#pragma once
// Manifest entries, the download wait list and the launch steps that the update pass
// moves through.
#include <cstdint>
#include <string>
#include <vector>

#include "hotlaunch/base/ordered_map.h"

namespace hotlaunch::update {

// The launch step that selects the ceiling of the start-up percentage.
enum class LoadDllStep : int32_t { VerCheck = 0, ListDown = 1, FilesDown = 2, LoadAsb = 3 };

// One manifest entry.
struct ResInfo {
  std::string md5;
  std::string md5Path;
  int32_t pack = 0;
  int32_t priority = 0;
  int32_t size = 0;
};

// The download wait list of the one pack there is.
struct PackWairDownList {
  std::vector<ResInfo> list;
  int32_t fileSize = 0;
  std::string md5;
  bool isChange = false;
};

// A manifest read into entries, keyed by path, in first-insertion order.
using ResMap = base::OrderedMap<std::string, ResInfo>;

}  // namespace hotlaunch::update
