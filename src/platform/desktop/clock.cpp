/*
 * Gives the current local time as a count of seconds or as an hour stamp.
 */
#include "platform/clock.h"

#include <ctime>

namespace hotlaunch::platform {

namespace {
long OffsetAt(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}
}  // namespace

int64_t LocalSecondsSince1970() {
  std::time_t now = std::time(nullptr);
  // The count starts at the local wall time of the epoch: with the same offset then and now the
  // two terms cancel, and only a shift such as daylight saving remains.
  return static_cast<int64_t>(now) + OffsetAt(now) - OffsetAt(0);
}

std::string LocalHourStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H", &local);
  return text;
}

}  // namespace hotlaunch::platform
