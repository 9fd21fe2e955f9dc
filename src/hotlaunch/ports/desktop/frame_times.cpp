/*
 * Sorts frame durations into histogram steps and finds a share of the run by adding up steps until
 * the wanted rank is passed.
 */
#include "hotlaunch/ports/desktop/frame_times.h"

#include <algorithm>

namespace hotlaunch::platform {

void FrameTimes::Add(double ms) {
  ms = std::max(ms, 0.0);
  const auto step = std::min(static_cast<size_t>(ms / kStepMs), kSteps - 1);
  ++steps_[step];
  ++count_;
  longestMs_ = std::max(longestMs_, ms);
}

double FrameTimes::AtMs(double share) const {
  if (count_ == 0) return 0;
  // Ranks count from 0: a share of 0.5 among 5 frames gives rank 2, the third shortest.
  const auto rank =
      static_cast<size_t>(std::clamp(share, 0.0, 1.0) * static_cast<double>(count_ - 1));
  size_t seen = 0;
  for (size_t step = 0; step < kSteps; ++step) {
    seen += steps_[step];
    if (seen > rank) {
      if (step == kSteps - 1) return longestMs_;  // past the ceiling
      return std::min((static_cast<double>(step) + 0.5) * kStepMs, longestMs_);
    }
  }
  return longestMs_;
}

}  // namespace hotlaunch::platform
