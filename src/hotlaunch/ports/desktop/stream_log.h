#pragma once
// The desktop log: entries on a stream (stderr), every line of an entry prefixed with its
// level. Beside a status line on a terminal, each entry goes above it at once. Elsewhere
// info and warning entries are held until the end of the frame and written together (one
// write a frame instead of one an entry); an error goes out at once with everything before
// it.
#include <cstdio>
#include <functional>
#include <string>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

class StatusLine;

class StreamLog : public Log {
 public:
  // `holdLines` false writes every entry at once (for a stream that others write to as
  // well, whose lines must stay in order with these).
  explicit StreamLog(std::FILE* out, StatusLine* statusLine = nullptr, bool holdLines = true)
      : out_(out), statusLine_(statusLine), holdLines_(holdLines) {}
  ~StreamLog() override;
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;
  void Write(LogLevel level, std::string_view text) override;
  void Flush() override;
  // Also hands every entry to `tap` as it is written (the host follows what went wrong).
  void SetTap(std::function<void(LogLevel, std::string_view)> tap) { tap_ = std::move(tap); }

  // "[level] line\n" for every line of `text` (a last line break ends the last line; a
  // CR before a line break goes).
  static std::string Format(LogLevel level, std::string_view text);

  // Held lines beyond this many bytes go out before the frame ends.
  static constexpr size_t kMaxHeldBytes = 64 * 1024;

 private:
  std::FILE* out_;
  StatusLine* statusLine_;
  bool holdLines_;
  std::string held_;
  std::function<void(LogLevel, std::string_view)> tap_;
};

}  // namespace hotlaunch::platform
