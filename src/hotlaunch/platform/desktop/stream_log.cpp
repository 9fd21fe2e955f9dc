/*
 * Writes each entry to out_ and flushes it at once.
 */
#include "hotlaunch/platform/desktop/stream_log.h"

namespace hotlaunch::platform {

void StreamLog::Write(LogLevel level, std::string_view text) {
  std::string_view name = LogLevelName(level);
  // The precisions bound both views, which need no terminating NUL.
  std::fprintf(out_, "[%.*s] %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

}  // namespace hotlaunch::platform
