#pragma once
// What `hotlaunch run` shows of the update pass's file loop beside the loading label:
// files and bytes done of the total, the rate over the last few seconds, and the time
// left at that rate.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::tools {

class DownloadMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // The rate is measured over this much of the recent past, once it spans kMinSpan.
  static constexpr std::chrono::seconds kWindow{3};
  static constexpr std::chrono::milliseconds kMinSpan{500};
  static constexpr std::chrono::milliseconds kSampleEvery{20};

  // "update: 3/20 files, 120.5 MiB of 300.0 MiB, 58.2 MiB/s, 3 s left"; the rate and
  // the time left once they can be measured. Empty while no file loop runs.
  std::string Describe(const update::FilesProgress& progress, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };
  std::deque<Sample> samples_;
};

// 999 B, 1.0 KiB, 1.5 KiB, 120.5 MiB, 2.25 GiB.
std::string ByteSize(int64_t bytes);
// 42 s, 3 min 05 s, 2 h 07 min.
std::string Duration(int64_t seconds);

}  // namespace hotlaunch::tools
