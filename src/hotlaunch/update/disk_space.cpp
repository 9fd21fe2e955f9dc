/*
 * Decides whether storage has room for an update, and gives the user one chance to make room. The
 * need is worked out once, then compared with a free-space figure taken before and, if space was
 * short, again after the SDK's cleaning. An unknown figure lets the update go on; a known shortage
 * that cleaning cannot cure, or a cleaning that never answers, stops it.
 */
#include "hotlaunch/update/disk_space.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::update {

platform::Task<bool> EnsureDiskSpace(const UpdateContext& context, int64_t bytesToFetch) {
  // For 100 MiB to fetch this is 100 + 10 + 16 = 126 MiB.
  const int64_t needed = bytesToFetch + bytesToFetch / 10 + kFreeSpaceMarginBytes;
  // The SDK's figure where it has one; the plain Android bridge answers 0 and the desktop
  // the largest number, and then the file system's figure counts.
  bool sdkTells = false;
  auto freeNow = [&]() -> std::optional<int64_t> {
    if (context.disk.sdkFreeSpace) {
      const int64_t answered = context.disk.sdkFreeSpace();
      sdkTells = answered > 0 && answered != std::numeric_limits<int64_t>::max();
      if (sdkTells) return answered;
    }
    return context.files.FreeSpace(context.storage.PathOf(""));
  };
  std::optional<int64_t> free = freeNow();
  // Nothing can tell: the files' own writes fail cleanly when the disk is full.
  if (!free || *free >= needed) co_return true;
  // Read after the first measurement, which sets sdkTells.
  const bool canClean = sdkTells && context.disk.openCleaning;
  platform::LogWarning("not enough free space for the update: " + std::to_string(needed) +
                       " bytes needed (" + std::to_string(bytesToFetch) +
                       " to fetch, and a margin), " + std::to_string(*free) +
                       " free; nothing is fetched" +
                       (canClean ? ", the storage cleaning is opened" : " in this launch"));
  if (!canClean) co_return false;
  // Shared with the callback, which may still fire after the wait below has timed out and this
  // coroutine's locals are gone.
  auto answered = std::make_shared<bool>(false);
  context.disk.openCleaning([answered] { *answered = true; });
  constexpr double kPoll = 0.1;
  for (double waited = 0; !*answered && waited < kCleanDiskWaitSeconds; waited += kPoll)
    co_await platform::WaitForSecondsRealtime{kPoll};
  if (!*answered) {
    platform::LogError("the storage cleaning did not answer in " +
                       std::to_string(static_cast<int>(kCleanDiskWaitSeconds)) +
                       " s; nothing is fetched in this launch");
    co_return false;
  }
  // The answer only says that the cleaning ended, not that it freed enough, so the space is
  // measured again.
  free = freeNow();
  if (free && *free < needed) {
    platform::LogError(
        "still not enough free space after the storage cleaning: " + std::to_string(needed) +
        " bytes needed, " + std::to_string(*free) + " free; nothing is fetched in this launch");
    co_return false;
  }
  platform::LogInfo("free space after the storage cleaning: " +
                    (free ? std::to_string(*free) + " bytes" : std::string("not known")) +
                    "; the update goes on");
  co_return true;
}

}  // namespace hotlaunch::update
