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

}  // namespace hotlaunch::platform
