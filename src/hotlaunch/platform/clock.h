#pragma once
// Wall-clock time.
#include <cstdint>
#include <string>

namespace hotlaunch::platform {

// Local now minus local 1970-01-01 00:00 UTC, in whole seconds: the Unix time wherever
// the zone's offset from UTC now equals its offset then.
int64_t LocalSecondsSince1970();
// The local date and hour as ten digits, "yyyyMMddHH".
std::string LocalHourStamp();
// The local date and time, "yyyy-MM-dd HH:mm:ss".
std::string LocalDateTimeText();
// The UTC time now as 100-nanosecond intervals since 0001-01-01 00:00 (proleptic
// Gregorian calendar).
int64_t UtcTicksSince0001();

}  // namespace hotlaunch::platform
