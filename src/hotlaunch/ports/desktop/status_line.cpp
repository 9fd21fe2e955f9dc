#include "hotlaunch/ports/desktop/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace hotlaunch::platform {

namespace {
// Wide and full-width characters take two columns: the CJK ranges, Hangul, full-width
// forms and the emoji planes.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

size_t TerminalColumns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}
}  // namespace

StatusLine::StatusLine(std::FILE* out) : out_(out), terminal_(isatty(fileno(out)) == 1) {}

std::string_view StatusLine::FitColumns(std::string_view text, size_t columns) {
  size_t used = 0;
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length > text.size()) length = text.size() - at;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (text[at + i] & 0x3F);
    const size_t width = IsWide(c) ? 2 : 1;
    if (used + width > columns) return text.substr(0, at);
    used += width;
    at += length;
  }
  return text;
}

void StatusLine::Show(std::string_view text) {
  if (!terminal_) return;
  text_ = text;
  // One line, and nothing in it that moves the cursor.
  for (char& c : text_)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  Draw();
}

void StatusLine::Draw() {
  // One column stays free: a line that fills the width would wrap, and "\r" would then
  // return to the wrong row.
  const size_t columns = TerminalColumns(out_);
  const std::string_view shown = FitColumns(text_, columns > 1 ? columns - 1 : columns);
  std::fprintf(out_, "\r\033[K%.*s", static_cast<int>(shown.size()), shown.data());
  std::fflush(out_);
  open_ = true;
}

void StatusLine::PrintAbove(std::FILE* stream, std::string_view lines) {
  const bool shared = open_ && isatty(fileno(stream)) == 1;
  if (shared) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  std::fwrite(lines.data(), 1, lines.size(), stream);
  std::fflush(stream);
  if (shared) Draw();
}

void StatusLine::End() {
  if (!open_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  open_ = false;
}

}  // namespace hotlaunch::platform
