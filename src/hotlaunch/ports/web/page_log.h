#pragma once
// The log of the web build: every line to the browser's console at its level, and to the
// page, which shows what it likes of it (the page's onLog hook, when it has one).
#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

class PageLog : public Log {
 public:
  void Write(LogLevel level, std::string_view text) override;
};

}  // namespace hotlaunch::platform
