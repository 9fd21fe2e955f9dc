#include "tools/hotlaunch/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace hotlaunch::tools {

namespace {
using Clock = std::chrono::steady_clock;

// Connections refused for their address (or the server full) still need a thread for the
// moment it takes to answer them.
constexpr int kRefusalThreads = 16;
// Waits are cut into slices this long, so that a stopping server ends them soon.
constexpr int kSliceMs = 100;

// Whether the connection of the request this thread serves must close after the answer
// (its body was refused unread).
thread_local bool t_closeAfterAnswer = false;

// Threads started as work arrives, up to a maximum; none is ever idle while work waits.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    // Threads only start under the lock, and none after stopping_.
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

std::string PeerAddress(socket_t sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

void AddressAndPort(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// One connection's bytes, under the limits: reads end at the request's deadline or its byte
// budget, writes when the client takes nothing for a while, and both when the server stops.
class GuardedStream : public httplib::Stream {
 public:
  enum class Cut { None, Deadline, TooLarge, WriteStall };

  GuardedStream(socket_t sock, const ServeLimits& limits, const std::atomic<socket_t>& listening)
      : sock_(sock), limits_(limits), listening_(listening) {}

  // Waits up to `ms` for the first byte of the next request; false when none came (or the
  // client closed, or the server stops).
  bool AwaitRequest(int ms) {
    if (used_ < buffer_.size()) return true;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    return Fill(end) > 0;
  }

  // The limits of a new request: its deadline and its byte budget start now.
  void BeginRequest() {
    deadline_ = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
    budget_ = limits_.maxHeadBytes;
    cut_ = Cut::None;
  }
  Cut cut() const { return cut_; }

  bool is_readable() const override { return used_ < buffer_.size(); }
  bool is_writable() const override { return cut_ != Cut::WriteStall; }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) {
      cut_ = Cut::TooLarge;
      return -1;
    }
    if (used_ == buffer_.size()) {
      ssize_t got = Fill(deadline_);
      if (got <= 0) return got;
    }
    const size_t n = std::min({size, buffer_.size() - used_, budget_});
    std::memcpy(ptr, buffer_.data() + used_, n);
    used_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!WaitFor(POLLOUT, Clock::now() + std::chrono::milliseconds(limits_.writeStallMs))) {
        cut_ = Cut::WriteStall;
        return -1;
      }
      ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressAndPort(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressAndPort(sock_, false, ip, port);
  }
  // Never a real descriptor: the library would take one past FD_SETSIZE for a fault.
  socket_t socket() const override { return 0; }

 private:
  // Waits until `events` or `end` (or the server stops); true on `events`.
  bool WaitFor(short events, Clock::time_point end) {
    while (listening_ != INVALID_SOCKET) {
      const Clock::time_point now = Clock::now();
      if (now >= end) return false;
      // Rounded up: a wait rounded down to 0 ms would end before its time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
      pollfd p{sock_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return true;  // the call that follows says what is wrong
    }
    return false;
  }

  // Reads what the socket has into the emptied buffer; 0 when the client closed, -1 on an
  // error or at `end`.
  ssize_t Fill(Clock::time_point end) {
    buffer_.resize(kReadBytes);
    used_ = 0;
    while (true) {
      if (!WaitFor(POLLIN, end)) {
        buffer_.clear();
        if (Clock::now() >= end) cut_ = Cut::Deadline;
        return -1;
      }
      ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return n;
    }
  }

  static constexpr size_t kReadBytes = 4096;
  socket_t sock_;
  const ServeLimits& limits_;
  const std::atomic<socket_t>& listening_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  Clock::time_point deadline_{};
  size_t budget_ = 0;
  Cut cut_ = Cut::None;
};

std::string Seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

// A short answer written without waiting, for a connection that is refused at once.
void Answer503(socket_t sock, const std::string& why) {
  const std::string text =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(why.size() + 1) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + why +
      "\n";
  (void)::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
}  // namespace

GuardedServer::GuardedServer(ServeLimits limits, std::function<void(const std::string&)> log)
    : limits_(limits), log_(std::move(log)) {
  const size_t threads = static_cast<size_t>(std::max(1, limits_.maxConnections)) + kRefusalThreads;
  new_task_queue = [threads] { return new GrowingPool(threads); };
}

void GuardedServer::WidenListenQueue() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool GuardedServer::RefuseBody(const httplib::Request& req, httplib::Response& res, size_t cap) {
  const bool chunked = req.has_header("Transfer-Encoding");
  const std::string length = req.get_header_value("Content-Length");
  if (!chunked && (length.empty() || std::strtoull(length.c_str(), nullptr, 10) <= cap))
    return false;
  res.status = 413;
  res.set_header("Connection", "close");
  res.set_content(cap == 0 ? "this address takes no request body\n"
                           : "the request body is larger than " + std::to_string(cap) + " bytes\n",
                  "text/plain");
  t_closeAfterAnswer = true;
  return true;
}

void GuardedServer::Log(const std::string& line) const {
  if (log_) log_(line);
}

std::string GuardedServer::Admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (open_ >= limits_.maxConnections)
    return "the server holds " + std::to_string(open_) + " connections, its limit";
  int& mine = byClient_[address];
  if (mine >= limits_.maxClientConnections) {
    return "this client (" + address + ") holds " + std::to_string(mine) +
           " connections, the limit for one address";
  }
  ++mine;
  ++open_;
  return {};
}

void GuardedServer::Leave(const std::string& address) {
  std::lock_guard lock(mutex_);
  --open_;
  auto it = byClient_.find(address);
  if (it != byClient_.end() && --it->second <= 0) byClient_.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const std::string address = PeerAddress(sock);
  if (std::string why = Admit(address); !why.empty()) {
    Answer503(sock, why);
    Log("connection from " + address + " refused (503): " + why);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return false;
  }
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  GuardedStream stream(sock, limits_, svr_sock_);
  bool ok = true;
  for (size_t served = 0; served < limits_.keepAliveRequests; ++served) {
    // A new connection has as long for its first byte as for its whole head.
    if (!stream.AwaitRequest(served == 0 ? limits_.headTimeoutMs : limits_.idleTimeoutMs)) break;
    stream.BeginRequest();
    t_closeAfterAnswer = false;
    bool closed = false;
    const bool last = served + 1 == limits_.keepAliveRequests || svr_sock_ == INVALID_SOCKET;
    ok = process_request(stream, last, closed, nullptr);
    switch (stream.cut()) {
      case GuardedStream::Cut::Deadline:
        Log("connection from " + address + " closed: its request did not arrive within " +
            Seconds(limits_.headTimeoutMs));
        break;
      case GuardedStream::Cut::TooLarge:
        Log("connection from " + address + " closed: its request line and headers pass " +
            std::to_string(limits_.maxHeadBytes) + " bytes");
        break;
      case GuardedStream::Cut::WriteStall:
        Log("connection from " + address + " closed: it took nothing of the answer for " +
            Seconds(limits_.writeStallMs));
        break;
      case GuardedStream::Cut::None:
        break;
    }
    if (!ok || closed || last || t_closeAfterAnswer || stream.cut() != GuardedStream::Cut::None)
      break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  Leave(address);
  return ok;
}

}  // namespace hotlaunch::tools
