#pragma once
// The status line of the desktop host: the loading label (and beside it the progress of
// long work) redrawn in place on the last line of a terminal. Lines that other writers
// put on the same terminal go through PrintAbove, which clears the status line first and
// draws it again below them, so the two never run into each other.
#include <cstdio>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

class StatusLine {
 public:
  // Draws on `out` only when it is a terminal.
  explicit StatusLine(std::FILE* out);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool terminal() const { return terminal_; }
  // Shows `text` in place of what the line held, cut to the terminal's width.
  void Show(std::string_view text);
  // Writes `lines` (each ended by a line break) to `stream`; when `stream` is the same
  // kind of terminal, the status line is cleared before and drawn again after.
  void PrintAbove(std::FILE* stream, std::string_view lines);
  // Leaves the line as it stands and moves on to the next one.
  void End();

  // The longest start of `text` that takes at most `columns` terminal columns (East
  // Asian wide characters take two), cut between characters.
  static std::string_view FitColumns(std::string_view text, size_t columns);

 private:
  void Draw();

  std::FILE* out_;
  bool terminal_;
  bool open_ = false;  // the cursor stands at the end of a drawn status line
  std::string text_;
};

}  // namespace hotlaunch::platform
