#pragma once
// The desktop log: entries on a stream (stderr), every line of an entry prefixed with its
// level. Beside a status line on the same terminal, each entry goes above it.
#include <cstdio>
#include <string>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

class StatusLine;

class StreamLog : public Log {
 public:
  explicit StreamLog(std::FILE* out, StatusLine* statusLine = nullptr)
      : out_(out), statusLine_(statusLine) {}
  void Write(LogLevel level, std::string_view text) override;

  // "[level] line\n" for every line of `text` (a last line break ends the last line; a
  // CR before a line break goes).
  static std::string Format(LogLevel level, std::string_view text);

 private:
  std::FILE* out_;
  StatusLine* statusLine_;
  std::string buffer_;
};

}  // namespace hotlaunch::platform
