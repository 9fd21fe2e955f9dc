#pragma once
// The screen fit of the loading canvas. Only its flag exists so far: the game code reads
// it, and it stays false until the component that detects wide screens is built.
namespace hotlaunch::launcher {

class SimpleMatch {
 public:
  // True once a screen wider than 9:16 has been detected.
  static inline bool isKuangPing = false;
};

}  // namespace hotlaunch::launcher
