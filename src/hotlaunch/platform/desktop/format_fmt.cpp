// The text formatter on fmt, whose "{0}" placeholders and "{{" escapes match the
// composite format the game code expects.
#include <fmt/format.h>

#include <iterator>

#include "hotlaunch/platform/format.h"

namespace hotlaunch::platform {

void FormatInto(std::string& out, std::string_view format, const FormatArg& arg) {
  out.clear();
  try {
    std::visit(
        [&](const auto& v) { fmt::format_to(std::back_inserter(out), fmt::runtime(format), v); },
        arg);
  } catch (const fmt::format_error& e) {
    throw FormatError(std::string("bad format text \"") + std::string(format) + "\": " + e.what());
  }
}

std::string Format(std::string_view format, const FormatArg& arg) {
  std::string out;
  FormatInto(out, format, arg);
  return out;
}

}  // namespace hotlaunch::platform
