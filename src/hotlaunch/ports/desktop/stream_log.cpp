#include "hotlaunch/ports/desktop/stream_log.h"

#include "hotlaunch/ports/desktop/status_line.h"

namespace hotlaunch::platform {

std::string StreamLog::Format(LogLevel level, std::string_view text) {
  const std::string prefix = "[" + std::string(LogLevelName(level)) + "] ";
  std::string lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines += prefix;
    // Server bytes end up here: a terminal must not act on them. Tabs stay.
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
        constexpr char kHex[] = "0123456789abcdef";
        lines += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      } else {
        lines += c;
      }
    }
    lines += '\n';
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    start = end + 1;
  }
  return lines;
}

StreamLog::~StreamLog() {
  Flush();
}

void StreamLog::Write(LogLevel level, std::string_view text) {
  if (tap_) tap_(level, text);
  try {
    held_ += Format(level, text);
  } catch (const std::exception&) {  // out of memory: the entry is lost, not the host
    return;
  }
  // A terminal that shows a status line gets every entry at once, above the line as it is
  // drawn now.
  const bool hold = holdLines_ && !(statusLine_ && statusLine_->terminal());
  if (!hold || level == LogLevel::Error || held_.size() >= kMaxHeldBytes) Flush();
}

void StreamLog::Flush() {
  if (held_.empty()) return;
  if (statusLine_) {
    statusLine_->PrintAbove(out_, held_);
  } else {
    std::fwrite(held_.data(), 1, held_.size(), out_);
    std::fflush(out_);
  }
  held_.clear();
}

}  // namespace hotlaunch::platform
