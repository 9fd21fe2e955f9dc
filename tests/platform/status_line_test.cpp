// The desktop log beside the status line: every line of an entry carries the level, and on
// a terminal an entry clears the status line first and draws it again below itself.
#include "hotlaunch/ports/desktop/status_line.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>

#include "hotlaunch/ports/desktop/stream_log.h"

namespace hotlaunch::platform {
namespace {

TEST(StreamLogTest, EveryLineOfAnEntryCarriesItsLevel) {
  struct Case {
    LogLevel level;
    const char* text;
    const char* lines;
  };
  for (Case c : {Case{LogLevel::Info, "one line", "[info] one line\n"},
                 Case{LogLevel::Info, "更新地址：a\n缓存路径：b\n包路径：c",
                      "[info] 更新地址：a\n[info] 缓存路径：b\n[info] 包路径：c\n"},
                 Case{LogLevel::Warning, "{\r\n  \"x\": 1\r\n}\r\n",
                      "[warning] {\n[warning]   \"x\": 1\n[warning] }\n"},
                 Case{LogLevel::Error, "a\n\nb", "[error] a\n[error] \n[error] b\n"},
                 Case{LogLevel::Info, "", "[info] \n"}})
    EXPECT_EQ(StreamLog::Format(c.level, c.text), c.lines) << c.text;
}

// Entries carry bytes from servers (a version reply, a refused manifest path): on a
// terminal, control bytes among them would clear it, retitle it, or put a forged line over
// a real one. They are shown as escapes; tabs (in tracebacks) and line breaks stay.
TEST(StreamLogTest, ControlBytesFromServersReachTheTerminalAsEscapes) {
  EXPECT_EQ(StreamLog::Format(LogLevel::Warning,
                              "manifest path outside the storage directory, skipped: "
                              "a\x1b]0;owned\x07\x1b[2J\rx\x7f\n\tat"),
            "[warning] manifest path outside the storage directory, skipped: "
            "a\\x1b]0;owned\\x07\\x1b[2J\\x0dx\\x7f\n"
            "[warning] \tat\n");
}

TEST(StatusLineTest, FitsTheTerminalWidthCountingWideCharactersTwice) {
  EXPECT_EQ(StatusLine::FitColumns("启动中87%  update", 9), "启动中87%");
  EXPECT_EQ(StatusLine::FitColumns("启动中87%", 5), "启动");
  EXPECT_EQ(StatusLine::FitColumns("abc", 3), "abc");
  EXPECT_EQ(StatusLine::FitColumns("abc", 0), "");
}

// Reads what the program wrote to the terminal so far.
std::string Drain(int terminal) {
  std::string seen;
  pollfd p{terminal, POLLIN, 0};
  while (poll(&p, 1, 50) > 0) {
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

TEST(StatusLineTest, ALogEntryOnTheSameTerminalGoesAboveTheStatusLine) {
  int terminal = -1, side = -1;
  winsize size{};
  size.ws_col = 40;
  size.ws_row = 10;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, &size), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(side, &raw), 0);
  cfmakeraw(&raw);  // bytes as written, no CR added to LF
  ASSERT_EQ(tcsetattr(side, TCSANOW, &raw), 0);
  std::FILE* out = fdopen(dup(side), "w");
  std::FILE* err = fdopen(dup(side), "w");
  {
    StatusLine line(out);
    ASSERT_TRUE(line.terminal());
    StreamLog log(err, &line);
    log.Write(LogLevel::Info, "before any status");
    line.Show("启动中10%  update: 0/2 files, 0 B of 4.0 MiB, and more than fits in forty columns");
    log.Write(LogLevel::Info, "first\nsecond");
    line.End();
    log.Write(LogLevel::Info, "after the end");
  }
  std::fclose(out);
  std::fclose(err);
  const std::string status = "\r\x1b[K启动中10%  update: 0/2 files, 0 B of 4.";  // 39 columns
  EXPECT_EQ(Drain(terminal), "[info] before any status\n" + status + "\r\x1b[K" +
                                 "[info] first\n[info] second\n" + status + "\n" +
                                 "[info] after the end\n");
  close(side);
  close(terminal);
}

TEST(StatusLineTest, AStreamThatIsNoTerminalShowsNoStatusLine) {
  std::FILE* file = std::tmpfile();
  StatusLine line(file);
  EXPECT_FALSE(line.terminal());
  line.Show("启动中10%");
  line.PrintAbove(file, "[info] a line\n");
  line.End();
  std::rewind(file);
  char buffer[64] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  EXPECT_EQ(std::string(buffer, n), "[info] a line\n");
  std::fclose(file);
}

}  // namespace
}  // namespace hotlaunch::platform
