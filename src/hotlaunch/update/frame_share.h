#pragma once
// Main-thread work over a list as long as a hostile host likes (a piece of a hundred
// thousand tiny files, a manifest of two million lines) goes on over frames, a few
// milliseconds a frame, instead of freezing one.
#include <chrono>
#include <cstddef>

namespace hotlaunch::update {

class FrameShare {
 public:
  // Whether the frame's share is spent; the clock is read every few items only.
  bool Spent() {
    if (++items_ % kItemsPerLook != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < kShare) return false;
    since_ = now;
    return true;
  }
  // After the next frame came: a new share.
  void Renew() { since_ = std::chrono::steady_clock::now(); }

 private:
  static constexpr auto kShare = std::chrono::milliseconds(4);
  static constexpr size_t kItemsPerLook = 64;
  size_t items_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace hotlaunch::update
