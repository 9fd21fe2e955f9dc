/*
 * Searches the kept lines: Has and Count compare the whole text, while Containing looks for a part
 * of it and returns copies in the order written.
 */
#include "hotlaunch/ports/testing/captured_log.h"

#include <algorithm>

namespace hotlaunch::platform::testing {

bool CapturedLog::Has(LogLevel level, std::string_view text) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const LogLine& l) { return l.level == level && l.text == text; });
}

bool CapturedLog::Has(std::string_view text) const {
  return Count(text) > 0;
}

size_t CapturedLog::Count(std::string_view text) const {
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const LogLine& l) { return l.text == text; }));
}

std::vector<LogLine> CapturedLog::Containing(std::string_view part) const {
  std::vector<LogLine> found;
  // An empty part is found in every line, so it returns them all.
  for (const auto& l : lines_)
    if (l.text.find(part) != std::string::npos) found.push_back(l);
  return found;
}

}  // namespace hotlaunch::platform::testing
