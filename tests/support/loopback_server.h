#pragma once
// A scripted HTTP server on 127.0.0.1 for tests, on a port of its own. Routes are set
// before Start; every request is recorded with the connection it came on.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hotlaunch::testsupport {

struct RecordedRequest {
  std::string path;
  std::string target;  // path and raw query as sent
  int remotePort;
  std::chrono::steady_clock::time_point at;
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and serves in a thread of its own.
  void Start();
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string Base() const;
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // For handlers that stall: true once the server is stopping.
  bool Stopping() const { return stopping_; }
  // Sleeps up to `limit`, waking early when the server stops.
  void StallFor(std::chrono::milliseconds limit) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace hotlaunch::testsupport
