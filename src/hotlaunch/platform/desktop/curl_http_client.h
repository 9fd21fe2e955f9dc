#pragma once
// The HTTP client on libcurl's multi interface: one multi handle for every request, so
// connections are reused; no threads of its own, pumped from the engine's network phase.
// TLS peers are verified; only http and https addresses are fetched (file too for a local
// read), and redirects may lead to http and https only.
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

  void SetSettings(const Settings& settings) override { settings_ = settings; }
  const Settings& GetSettings() const override { return settings_; }
  void Start(HttpRequest& request) override;
  void Cancel(HttpRequest& request) override;
  size_t InFlight() const override { return active_.size(); }
  void Pump(std::chrono::steady_clock::time_point until) override;
  bool Busy() const override { return !active_.empty(); }

  struct Transfer;

 private:
  void FinishDone();
  void Release(Transfer* transfer);

  Settings settings_;
  void* multi_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> idle_;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active_;
};

}  // namespace hotlaunch::platform
