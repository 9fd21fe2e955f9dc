#pragma once
// The HTTP client on libcurl's multi interface. A network thread of its own runs libcurl:
// name look-ups, connections, TLS handshakes and decryption, the transfer engine. The
// engine's network phase, on the main thread, only hands over what arrived (status, body
// pieces, completions) to the requests and tells the thread which transfers to start or
// cancel, so a handshake never holds a frame. One multi handle for every request:
// connections are reused, transfers to one host multiplex over one HTTP/2 connection where
// the host offers it, TLS sessions are shared between connections, and the certificate
// store is built once and shared by every connection (it is not parsed per handshake).
// TLS peers are verified; only http and https addresses are fetched (file too for a local
// read), and redirects may lead to http and https only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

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

  // Connections the network thread opened so far (for the benchmarks and tests).
  uint64_t ConnectionsOpened() const;

  struct Transfer;
  class Network;

 private:
  // Hands over what arrived for `t`; false when its request is gone (finished, refused).
  void Deliver(Transfer& t);
  void Forget(Transfer& t);

  Settings settings_;
  std::unique_ptr<Network> network_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // main thread only
};

}  // namespace hotlaunch::platform
