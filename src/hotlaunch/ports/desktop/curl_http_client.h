#pragma once
// The HTTP client on libcurl's multi interface: one multi handle for every request, so
// connections are reused, and transfers to one host multiplex over one HTTP/2 connection
// where the host offers it; no threads of its own, pumped from the engine's network phase.
// TLS peers are verified; only http and https addresses are fetched (file too for a local
// read), and redirects may lead to http and https only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "hotlaunch/platform/http.h"

namespace hotlaunch::platform {

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Settings::http2PriorKnowledge is honoured only where this says the libcurl beneath
  // handles it (a warning says so when it is set and not honoured).
  static bool PriorKnowledgeWorks();
  void SetSettings(const Settings& settings) override;
  const Settings& GetSettings() const override { return settings_; }
  void Start(HttpRequest& request) override;
  void Cancel(HttpRequest& request) override;
  size_t InFlight() const override { return active_.size(); }
  void Pump(std::chrono::steady_clock::time_point until) override;
  bool Busy() const override { return !active_.empty(); }
  void Interrupt() override;

  struct Transfer;
  // Whether a piece of `t` should wait for the next network phase.
  bool ShouldPause(Transfer& t);

 private:
  void FinishDone();
  void Release(Transfer* transfer);

  Settings settings_;
  void* multi_ = nullptr;
  uint64_t pumps_ = 0;
  std::atomic<bool> interrupted_{false};
  std::chrono::steady_clock::time_point pumpUntil_{};
  std::vector<std::unique_ptr<Transfer>> idle_;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;
};

}  // namespace hotlaunch::platform
