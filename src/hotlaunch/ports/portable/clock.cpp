/*
 * Reads the system clock and gives it as local seconds, local text or UTC ticks.
 */
#include "hotlaunch/platform/clock.h"

#include <chrono>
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
  // The offset of 1970 is taken off again, so only a change of offset since then shows: at +1 hour
  // then and +2 now, the result is the Unix time plus 3600.
  return static_cast<int64_t>(now) + OffsetAt(now) - OffsetAt(0);
}

namespace {
std::string LocalNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}
}  // namespace

std::string LocalHourStamp() {
  return LocalNow("%Y%m%d%H");
}

std::string LocalDateTimeText() {
  return LocalNow("%Y-%m-%d %H:%M:%S");
}

int64_t UtcTicksSince0001() {
  // 719162 days lie between 0001-01-01 and 1970-01-01.
  constexpr int64_t kTicksAt1970 = 621'355'968'000'000'000;
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // A tick is 100 ns, so one second adds 10,000,000.
  return kTicksAt1970 +
         std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

}  // namespace hotlaunch::platform
