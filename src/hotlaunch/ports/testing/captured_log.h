#pragma once
// A log that keeps every line with its level, so tests assert the exact texts written.
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform::testing {

struct LogLine {
  LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class CapturedLog : public Log {
 public:
  void Write(LogLevel level, std::string_view text) override {
    lines_.push_back(LogLine{level, std::string(text)});
  }
  const std::vector<LogLine>& lines() const { return lines_; }
  bool Has(LogLevel level, std::string_view text) const;
  bool Has(std::string_view text) const;  // at any level
  size_t Count(std::string_view text) const;
  // Lines whose text contains `part`.
  std::vector<LogLine> Containing(std::string_view part) const;
  // The texts of the lines at `level`, in order.
  std::vector<std::string> Texts(LogLevel level) const {
    std::vector<std::string> texts;
    for (const LogLine& line : lines_)
      if (line.level == level) texts.push_back(line.text);
    return texts;
  }
  void Clear() { lines_.clear(); }

 private:
  std::vector<LogLine> lines_;
};

}  // namespace hotlaunch::platform::testing
