#pragma once
// Java's texts are UTF-16; ours are UTF-8. JNI's own "modified UTF-8" differs from UTF-8
// for NUL and for characters outside the BMP (emoji in a product text), so the bridge
// converts itself. Bytes that are not UTF-8 and lone surrogates become U+FFFD.
#include <string>
#include <string_view>

namespace hotlaunch::platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace hotlaunch::platform
