#pragma once
// A loopback TCP proxy that holds every byte for a set one-way time in each direction (a
// round trip then costs twice that) and can cap the bandwidth of each direction of each
// connection: a phone's link between the launcher and a content host on this machine.
// Connections to port() are passed to the target port on 127.0.0.1; each runs on threads
// of its own until either side closes. Stopped (every connection cut) when destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hotlaunch::testsupport {

class LatencyProxy {
 public:
  struct Options {
    std::chrono::microseconds oneWay{0};
    int64_t bytesPerSecond = 0;  // per direction of each connection; 0 sets no cap
  };
  LatencyProxy(int targetPort, Options options);
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string Base() const;
  // Connections accepted so far.
  int Connections() const { return connections_; }

  struct Link;

 private:
  void Accept();

  const int targetPort_;
  const Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace hotlaunch::testsupport
