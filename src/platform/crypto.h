#pragma once
// Digests.
#include <string>
#include <string_view>

namespace hotlaunch::platform {

// The MD5 digest of `bytes` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace hotlaunch::platform
