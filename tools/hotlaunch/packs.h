#pragma once
// The publish side of packs: the small files of a release, their bytes one after the
// other in packs of a few MiB under "packs/", and the pack index "dllpacks.txt" saying
// where each lies (update/pack_index.h).
#include <cstdint>
#include <string>
#include <vector>

namespace hotlaunch::tools {

struct PackSource {
  std::string path;  // manifest path
  std::string md5;
  int64_t size = 0;
  std::string file;  // where its published bytes are
};

struct PackSummary {
  int packs = 0;
  int files = 0;
  int64_t bytes = 0;
};

// Packs of about `packBytes` each from the files of `files` that are small enough (in
// their order, so that a first install fetches them in manifest order), written into the
// content tree `out` (ending in "/"), and their index for the release whose manifest has
// `manifestMd5`. Packs that the index before named and this one does not are removed.
PackSummary WritePacks(const std::string& out, const std::vector<PackSource>& files,
                       const std::string& manifestMd5, int64_t packBytes = 4 << 20);

// Removes the pack index and the packs it names (a release published without packs).
void RemovePacks(const std::string& out);

}  // namespace hotlaunch::tools
