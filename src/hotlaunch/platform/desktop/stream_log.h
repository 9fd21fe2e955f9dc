#pragma once
// The desktop log: one line per entry on a stream (stderr), prefixed with its level.
#include <cstdio>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

class StreamLog : public Log {
 public:
  explicit StreamLog(std::FILE* out) : out_(out) {}
  void Write(LogLevel level, std::string_view text) override;

 private:
  std::FILE* out_;
};

}  // namespace hotlaunch::platform
