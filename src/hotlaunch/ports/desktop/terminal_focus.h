#pragma once
// Focus reports of the terminal the desktop host draws in. In xterm's focus-event mode
// (turned on with "ESC [ ? 1004 h", understood by xterm, VTE, kitty, iTerm2, tmux and
// others) the terminal sends "ESC [ I" when its window gains focus and "ESC [ O" when it
// loses it; on desktop the game's window is the terminal, so these are the app's focus.
#include <cstdio>
#include <functional>
#include <string_view>

#include <termios.h>

namespace hotlaunch::platform {

// Picks the focus reports out of what a terminal sends; any other input is dropped.
class TerminalFocusParser {
 public:
  void Feed(std::string_view bytes, const std::function<void(bool hasFocus)>& report);

 private:
  int state_ = 0;  // 0: plain input, 1: after ESC, 2: after ESC [
};

// While it lives, and only when `inFd` and `out` are both terminals: focus reporting is on
// and the input side reads without waiting for a line and without echo (so the reports
// neither wait for Enter nor show up on the screen). Both are put back on destruction.
class TerminalFocus {
 public:
  TerminalFocus(int inFd, std::FILE* out);
  ~TerminalFocus();
  TerminalFocus(const TerminalFocus&) = delete;
  TerminalFocus& operator=(const TerminalFocus&) = delete;

  bool active() const { return active_; }
  // Reads what the terminal has sent so far, without waiting, and reports focus changes.
  void Poll(const std::function<void(bool hasFocus)>& report);

 private:
  int inFd_;
  std::FILE* out_;
  bool active_ = false;
  termios saved_{};
  TerminalFocusParser parser_;
};

}  // namespace hotlaunch::platform
