#pragma once
// The engine's log. Every line the launcher writes goes through here with its level, so
// hosts decide where it ends up (stderr on desktop, a captured list in tests).
#include <cstddef>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

enum class LogLevel { Info, Warning, Error };

std::string_view LogLevelName(LogLevel level);

class Log {
 public:
  virtual ~Log() = default;
  // Called on the main thread only. Must not throw. A log may hold lines back until the
  // next Flush, but never an error line: that one, and every line before it, is out when
  // Write returns, so a crash right after it loses none of them.
  virtual void Write(LogLevel level, std::string_view text) = 0;
  // Sends out what was held back; the engine calls it at the end of every frame.
  virtual void Flush() {}
};

// Shorthands that write to the installed engine's log (no-op when none is installed).
void LogInfo(std::string_view text);
void LogWarning(std::string_view text);
void LogError(std::string_view text);
// Sends out what the installed engine's log holds back (a frame that does not end).
void FlushLog();

// `text` as it goes into a log line: whole when it has at most `maxBytes` bytes, otherwise
// its first `maxBytes` (cut before a UTF-8 sequence) and "… (N bytes in all)".
std::string CutForLog(std::string_view text, size_t maxBytes);

}  // namespace hotlaunch::platform
