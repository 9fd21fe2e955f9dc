#pragma once
// What the pieces of an update pass are handed, so that none of them reaches for a
// singleton: the file system and storage, the content address, this pass's settings and
// the SDK's answers about disk space. The pass (update_pass.cpp) builds it from the
// engine, the launcher configuration and the SDK; tests build their own.
#include <cstdint>
#include <functional>
#include <string>

#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

struct UpdateSettings {
  int downloadsInFlight = 1;             // content files fetched at once (the file loop clamps it)
  bool keepReplaced = false;             // the files a new release replaces are kept for a rollback
  bool patches = false;                  // the server's patch index is asked for
  bool packs = false;                    // the server's pack index is asked for
  int64_t manifestDeadlineMs = 300'000;  // the manifest's, the statement's, the patch index's
};

// The SDK's side of the disk-space check; both empty where there is no SDK.
struct DiskSpaceAnswers {
  // The SDK's figure for storage's free space: 0 or less, or the largest number, when it
  // cannot tell.
  std::function<int64_t()> sdkFreeSpace;
  // Opens the SDK's storage cleaning; `answered` runs when the cleaning answers.
  std::function<void(std::function<void()> answered)> openCleaning;
};

struct UpdateContext {
  platform::FileSystem& files;
  StateFiles storage;         // the storage folder, where every path of the pass lies
  std::string contentServer;  // the content address, ending in "/"
  UpdateSettings settings;
  DiskSpaceAnswers disk;
};

}  // namespace hotlaunch::update
