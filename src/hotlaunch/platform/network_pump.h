#pragma once
// Pumps outside events (HTTP transfers) between frames and resumes the tasks that waited
// on them.
#include <chrono>

namespace hotlaunch::platform {

class NetworkPump {
 public:
  virtual ~NetworkPump() = default;
  // Does the work that is ready and resumes the tasks whose events arrived, over and over,
  // waiting for events at most until `until`; returns at once when nothing is in flight.
  virtual void Pump(std::chrono::steady_clock::time_point until) = 0;
  virtual bool Busy() const = 0;
  // Safe from any thread: a Pump under way returns soon, so that the engine can resume a
  // task whose work on another thread ended. A pump that never waits long keeps this.
  virtual void Interrupt() {}
};

}  // namespace hotlaunch::platform
