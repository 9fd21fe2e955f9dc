/*
 * Sends each log line into the page's JavaScript together with its length, since a string_view
 * need not end in a NUL.
 */
#include "hotlaunch/ports/web/page_log.h"

#include <emscripten.h>

#include <string>

// clang-format off
EM_JS(void, hotlaunch_page_log, (int level, const char* text, int length), {
  const line = UTF8ToString(text, length);
  if (level === 2) console.error(line); else if (level === 1) console.warn(line); else console.log(line);
  const page = Module["hotlaunchPage"];
  if (page && page.onLog) {
    // The level indexes the names, 0 being "info"; an exception from the hook ends up on the
    // console, not in the caller.
    try { page.onLog(["info", "warning", "error"][level], line); } catch (e) { console.error(e); }
  }
});
// clang-format on

namespace hotlaunch::platform {

void PageLog::Write(LogLevel level, std::string_view text) {
  hotlaunch_page_log(static_cast<int>(level), text.data(), static_cast<int>(text.size()));
}

}  // namespace hotlaunch::platform
