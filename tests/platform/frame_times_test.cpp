// The frame-time histogram answers what sorting every frame would, within one step, and its
// memory stays put however long the run.
#include "hotlaunch/ports/desktop/frame_times.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace hotlaunch::platform {
namespace {

double Exact(std::vector<double> times, double share) {
  std::sort(times.begin(), times.end());
  return times[static_cast<size_t>(share * static_cast<double>(times.size() - 1))];
}

TEST(FrameTimesTest, AnswersAsTheSortedRunWouldWithinOneStep) {
  std::mt19937 random(7);
  std::lognormal_distribution<double> paced(std::log(16.7), 0.15);
  std::vector<double> times;
  FrameTimes histogram;
  for (int i = 0; i < 100'000; ++i) {
    // Mostly paced frames, now and then a hitch of up to half a second.
    const double ms = i % 997 == 0 ? 40.0 + (i % 460) : paced(random);
    times.push_back(ms);
    histogram.Add(ms);
  }
  EXPECT_EQ(histogram.Count(), times.size());
  EXPECT_DOUBLE_EQ(histogram.LongestMs(), *std::max_element(times.begin(), times.end()));
  for (double share : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0})
    EXPECT_NEAR(histogram.AtMs(share), Exact(times, share), FrameTimes::kStepMs) << share;
  EXPECT_LE(sizeof(FrameTimes), 64u << 10);
}

TEST(FrameTimesTest, EdgesOfTheRange) {
  FrameTimes none;
  EXPECT_EQ(none.AtMs(0.5), 0);
  EXPECT_EQ(none.LongestMs(), 0);

  FrameTimes run;
  run.Add(-1);  // a clock that went back counts as no time
  run.Add(16.66);
  run.Add(5000);  // past the ceiling: kept exactly as the longest
  EXPECT_EQ(run.Count(), 3u);
  EXPECT_NEAR(run.AtMs(0), 0, FrameTimes::kStepMs);
  EXPECT_NEAR(run.AtMs(0.5), 16.66, FrameTimes::kStepMs);
  EXPECT_DOUBLE_EQ(run.AtMs(1), 5000);
  EXPECT_DOUBLE_EQ(run.LongestMs(), 5000);
  run.Clear();
  EXPECT_EQ(run.Count(), 0u);
  EXPECT_EQ(run.AtMs(1), 0);
}

}  // namespace
}  // namespace hotlaunch::platform
