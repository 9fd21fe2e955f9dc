/*
 * Runs an httplib server on a thread of its own and records each request before a route handles
 * it. Start returns once the loop runs; Stop raises stopping_, stops the server and joins the
 * thread, and the destructor calls it. The request list is shared between the server's threads and
 * the test, so it is touched only under mutex_.
 */
#include "support/loopback_server.h"

#include <stdexcept>

namespace hotlaunch::testsupport {

LoopbackServer::LoopbackServer() {
  // Recorded before the handler runs, so a client that has its answer finds it counted.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.path, req.target, req.remote_port, std::chrono::steady_clock::now()});
    // Unhandled lets httplib go on to the routes the test has set.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.set_keep_alive_max_count(1000);
}

LoopbackServer::~LoopbackServer() {
  Stop();
}

void LoopbackServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server whose loop runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  // Raised first, so handlers waiting in StallFor return within about 10 ms and do not hold up the
  // join.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::Base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void LoopbackServer::StallFor(std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace hotlaunch::testsupport
