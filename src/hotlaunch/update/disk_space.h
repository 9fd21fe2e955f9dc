#pragma once
// Whether storage can take an update before anything of it is fetched. The new release's
// files are staged beside the release in place until the switch, which moves (never copies)
// both the new files and the replaced ones it keeps: the peak is the bytes to fetch on top
// of what storage holds, and a margin.
#include <cstdint>

#include "hotlaunch/platform/task.h"
#include "hotlaunch/update/update_context.h"

namespace hotlaunch::update {

// The free space a pass wants beyond the bytes it fetches: this much, and a tenth more.
inline constexpr int64_t kFreeSpaceMarginBytes = 16 << 20;
// How long a pass waits for the storage cleaning the SDK opens when space is short.
inline constexpr double kCleanDiskWaitSeconds = 300;

// True when `bytesToFetch` fit, or nothing can tell. When they do not and the SDK measured
// the space, its storage cleaning is opened and its answer awaited once; an SDK that cannot
// tell the space (the plain Android bridge) is not asked, as it would not answer.
platform::Task<bool> EnsureDiskSpace(const UpdateContext& context, int64_t bytesToFetch);

}  // namespace hotlaunch::update
