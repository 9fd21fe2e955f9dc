/*
 * Switches a terminal to unbuffered input with focus reports, and turns those reports into
 * callbacks. The constructor sets the mode, Poll drains the input through the parser, and the
 * destructor restores the saved settings.
 */
#include "hotlaunch/ports/desktop/terminal_focus.h"

#include <unistd.h>

namespace hotlaunch::platform {

void TerminalFocusParser::Feed(std::string_view bytes,
                               const std::function<void(bool hasFocus)>& report) {
  for (char c : bytes) {
    if (state_ == 2 && (c == 'I' || c == 'O')) {
      report(c == 'I');
      state_ = 0;
    } else if (c == '\x1b') {
      state_ = 1;
    } else {
      state_ = state_ == 1 && c == '[' ? 2 : 0;
    }
  }
}

TerminalFocus::TerminalFocus(int inFd, std::FILE* out) : inFd_(inFd), out_(out) {
  if (!out_ || isatty(inFd_) != 1 || isatty(fileno(out_)) != 1) return;
  if (tcgetattr(inFd_, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // signals (Ctrl-C) stay on
  raw.c_cc[VMIN] = 0;                                    // reads return at once, with what there is
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(inFd_, TCSANOW, &raw) != 0) return;
  active_ = true;
  std::fputs("\x1b[?1004h", out_);
  std::fflush(out_);
}

TerminalFocus::~TerminalFocus() {
  if (!active_) return;
  std::fputs("\x1b[?1004l", out_);
  std::fflush(out_);
  tcsetattr(inFd_, TCSANOW, &saved_);
}

void TerminalFocus::Poll(const std::function<void(bool hasFocus)>& report) {
  if (!active_) return;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(inFd_, buffer, sizeof buffer);
    // With VMIN and VTIME at 0, read gives 0 once nothing is waiting.
    if (n <= 0) return;
    parser_.Feed(std::string_view(buffer, static_cast<size_t>(n)), report);
  }
}

}  // namespace hotlaunch::platform
