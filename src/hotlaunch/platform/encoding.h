#pragma once
// Percent-encoding (RFC 3986).
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// Every byte other than A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string EscapeDataString(std::string_view text);
// %XX to the byte XX and, unless `plusIsSpace` is false, "+" to a space; a "%" not
// followed by two hex digits stays.
std::string PercentDecode(std::string_view text, bool plusIsSpace = true);

class Base64Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);
// Base64Error for characters outside the alphabet or a length that is not whole.
std::string Base64Decode(std::string_view text);

}  // namespace hotlaunch::platform
