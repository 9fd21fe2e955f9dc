#pragma once
// Percent-encoding (RFC 3986).
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// Every byte other than A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string EscapeDataString(std::string_view text);
// %XX to the byte XX and, unless `plusIsSpace` is false, "+" to a space; a "%" not
// followed by two hex digits stays.
std::string PercentDecode(std::string_view text, bool plusIsSpace = true);

}  // namespace hotlaunch::platform
