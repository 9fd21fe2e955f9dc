/*
 * Routes log lines to the current engine's log, looked up anew on each call, and shortens long
 * text for them. Without an engine the text is dropped.
 */
#include "hotlaunch/platform/log.h"

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::platform {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

namespace {
void Write(LogLevel level, std::string_view text) {
  if (Engine* engine = Engine::TryCurrent()) engine->GetLog().Write(level, text);
}
}  // namespace

void LogInfo(std::string_view text) {
  Write(LogLevel::Info, text);
}
void LogWarning(std::string_view text) {
  Write(LogLevel::Warning, text);
}
void LogError(std::string_view text) {
  Write(LogLevel::Error, text);
}

void FlushLog() {
  if (Engine* engine = Engine::TryCurrent()) engine->GetLog().Flush();
}

std::string CutForLog(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // text[cut] is the first byte left out, in range because the text is longer than maxBytes. For
  // "aé" (3 bytes) and maxBytes 2 it is a continuation byte, so cut drops to 1 and "a" stays.
  size_t cut = maxBytes;
  // Back up over continuation bytes so that a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes in all)";
}

}  // namespace hotlaunch::platform
