#pragma once
// HTTP of the web build over the browser's fetch, the body read from its stream as it
// arrives (so a download handler sees a file in pieces). The browser runs the transfers;
// their events queue up in the page and reach the requests in the network phase, which
// the host runs as soon as an event arrives rather than at the next frame.
//
// As on the desktop: a status of 400 or more is a ProtocolError with its error page, a
// refused piece a DataProcessingError, and everything that gives no response (refused,
// reset, blocked by the browser, no CORS permission, a deadline, the connect time-out or
// the low-speed limit) a ConnectionError with a text saying which. Only http and https
// go out; the browser follows redirects itself (at most 20, its own limit).
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "hotlaunch/platform/http.h"

namespace hotlaunch::platform {

class FetchHttpClient : public HttpClient {
 public:
  FetchHttpClient();
  ~FetchHttpClient() override;

  void SetSettings(const Settings& settings) override { settings_ = settings; }
  const Settings& GetSettings() const override { return settings_; }
  void Start(HttpRequest& request) override;
  void Cancel(HttpRequest& request) override;
  size_t InFlight() const override { return live_.size(); }

  // Hands every queued event to its request; never waits (the page has to get control
  // back for more to arrive).
  void Pump(std::chrono::steady_clock::time_point until) override;
  bool Busy() const override { return !live_.empty(); }

 private:
  HttpRequest* Live(int id);
  void Finish(int id, HttpResult result, std::string error);

  Settings settings_;
  int nextId_ = 1;
  std::unordered_map<int, HttpRequest*> live_;
  // Where the page puts a piece of a body or a text of an event.
  std::vector<char> buffer_;
};

}  // namespace hotlaunch::platform
