#pragma once
// The frame times of a run as a histogram of 0.1 ms steps: its median, 99th percentile and
// longest frame, in memory that does not grow with the run (a host may run for days).
#include <array>
#include <cstddef>
#include <cstdint>

namespace hotlaunch::platform {

class FrameTimes {
 public:
  static constexpr double kStepMs = 0.1;
  // Frames longer than this share the last step; the longest is kept exactly.
  static constexpr double kCeilingMs = 1000;

  void Add(double ms);
  void Clear() { *this = FrameTimes(); }
  size_t Count() const { return count_; }
  double LongestMs() const { return longestMs_; }
  // The time that the frame at `share` (0 to 1) of the sorted run took, within one step
  // (the middle of its step, never past the longest); 0 without frames.
  double AtMs(double share) const;

 private:
  static constexpr size_t kSteps = static_cast<size_t>(kCeilingMs / kStepMs) + 1;
  std::array<uint32_t, kSteps> steps_{};
  size_t count_ = 0;
  double longestMs_ = 0;
};

}  // namespace hotlaunch::platform
