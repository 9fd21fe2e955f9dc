// What `hotlaunch run` shows of a file loop: sizes, durations, and the rate and time left
// measured over the last few seconds.
#include "tools/hotlaunch/run_progress.h"

#include <gtest/gtest.h>

namespace hotlaunch::tools {
namespace {

using namespace std::chrono_literals;

TEST(DownloadMeterTest, SizesAndDurationsReadAsAPersonWouldSayThem) {
  struct Size {
    int64_t bytes;
    const char* text;
  };
  for (Size c : {Size{0, "0 B"}, Size{999, "999 B"}, Size{1023, "1.0 KiB"}, Size{1536, "1.5 KiB"},
                 Size{1023 * 1024, "1.0 MiB"}, Size{(int64_t{120} << 20) + (1 << 19), "120.5 MiB"},
                 Size{int64_t{9} << 29, "4.50 GiB"}})
    EXPECT_EQ(ByteSize(c.bytes), c.text) << c.bytes;
  struct Span {
    int64_t seconds;
    const char* text;
  };
  for (Span c : {Span{0, "0 s"}, Span{59, "59 s"}, Span{185, "3 min 05 s"},
                 Span{2 * 3600 + 7 * 60 + 30, "2 h 07 min"}})
    EXPECT_EQ(Duration(c.seconds), c.text) << c.seconds;
}

TEST(DownloadMeterTest, RateAndTimeLeftFollowTheLastSecondsAndStartAfreshOnARetry) {
  DownloadMeter meter;
  const auto t0 = DownloadMeter::Clock::time_point{} + 100s;
  update::FilesProgress p;
  p.filesTotal = 4;
  p.bytesTotal = 11 << 20;
  p.fetching = true;
  struct Step {
    std::chrono::milliseconds at;
    int32_t filesDone;
    int64_t bytesDone;
    const char* text;
  };
  const Step steps[] = {
      {0ms, 0, 0, "update: 0/4 files, 0 B of 11.0 MiB"},
      {200ms, 0, 1 << 20, "update: 0/4 files, 1.0 MiB of 11.0 MiB"},  // too soon for a rate
      {1000ms, 1, 2 << 20, "update: 1/4 files, 2.0 MiB of 11.0 MiB, 2.0 MiB/s, 5 s left"},
      {2000ms, 2, 4 << 20, "update: 2/4 files, 4.0 MiB of 11.0 MiB, 2.0 MiB/s, 4 s left"},
      // Only the last three seconds count: 4 MiB since the sample at 1 s.
      {4000ms, 2, 6 << 20, "update: 2/4 files, 6.0 MiB of 11.0 MiB, 1.3 MiB/s, 4 s left"},
      {8000ms, 2, 6 << 20, "update: 2/4 files, 6.0 MiB of 11.0 MiB, 0 B/s"},  // stalled
      // A retry starts its file again: the rate is measured afresh.
      {8500ms, 2, 5 << 20, "update: 2/4 files, 5.0 MiB of 11.0 MiB"},
      {9500ms, 2, 6 << 20, "update: 2/4 files, 6.0 MiB of 11.0 MiB, 1.0 MiB/s, 5 s left"},
      {10500ms, 4, 11 << 20, "update: 4/4 files, 11.0 MiB of 11.0 MiB, 3.0 MiB/s"},
  };
  for (const Step& s : steps) {
    p.filesDone = s.filesDone;
    p.bytesDone = s.bytesDone;
    EXPECT_EQ(meter.Describe(p, t0 + s.at), s.text) << s.at.count();
  }
  p.fetching = false;
  EXPECT_EQ(meter.Describe(p, t0 + 11s), "");
}

}  // namespace
}  // namespace hotlaunch::tools
