#include "hotlaunch/ports/desktop/stream_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace hotlaunch::platform {
namespace {

// What has reached the file so far.
std::string Written(std::FILE* file) {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fseek(file, 0, SEEK_END);
  return text;
}

TEST(StreamLogTest, LinesWaitForTheFrameButAnErrorTakesEverythingOutAtOnce) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    StreamLog log(file);
    log.Write(LogLevel::Info, "one");
    log.Write(LogLevel::Warning, "two");
    EXPECT_EQ(Written(file), "");
    log.Flush();
    EXPECT_EQ(Written(file), "[info] one\n[warning] two\n");
    log.Write(LogLevel::Info, "three");
    log.Write(LogLevel::Error, "four");  // a crash right after must not lose it, nor "three"
    EXPECT_EQ(Written(file), "[info] one\n[warning] two\n[info] three\n[error] four\n");
    log.Write(LogLevel::Info, "five");
    // Many lines in one frame go out before they pile up.
    for (int i = 0; i < 10'000; ++i) log.Write(LogLevel::Info, "line");
    EXPECT_GT(Written(file).size(), StreamLog::kMaxHeldBytes);
    log.Write(LogLevel::Info, "last");
  }  // the log's end sends the rest
  const std::string all = Written(file);
  EXPECT_EQ(all.substr(all.size() - 12), "[info] last\n");

  std::FILE* shared = std::tmpfile();
  StreamLog unheld(shared, nullptr, false);
  unheld.Write(LogLevel::Info, "at once");
  EXPECT_EQ(Written(shared), "[info] at once\n");
  std::fclose(shared);
  std::fclose(file);
}

}  // namespace
}  // namespace hotlaunch::platform
