/*
 * Relays TCP connections from a loopback port to a target port and delays the bytes on the way.
 * The acceptor thread pairs each client with a connection to the target in a Link, whose two Pipes
 * carry one direction each. In a Pipe a reader thread stamps what arrives with a due time and
 * queues it, and a writer thread sleeps until then and sends it, so many pieces can be in flight
 * at once. Links stay in links_ until the proxy is destroyed.
 */
#include "support/latency_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <utility>

namespace hotlaunch::testsupport {

namespace {
using Clock = std::chrono::steady_clock;

// Turns off Nagle's algorithm, so the kernel does not hold back small writes and add to the set
// delay.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One direction of a connection: what was read, each piece due one one-way time later.
class Pipe {
 public:
  // `firstDelay` more for the first piece: the handshake's round trip, which the proxy
  // itself answers at once on loopback.
  Pipe(int from, int to, LatencyProxy::Options options, std::chrono::microseconds firstDelay)
      : from_(from), to_(to), options_(options), firstDelay_(firstDelay) {}

  void Start() {
    reader_ = std::thread([this] { Read(); });
    writer_ = std::thread([this] { Write(); });
  }
  void Join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };

  void Read() {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(from_, buffer, sizeof buffer, 0);
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      // exchange hands out firstDelay_ once and zeroes it. With oneWay at 50 ms the client's first
      // piece is due 50 + 100 = 150 ms after it was read, later ones after 50 ms.
      pieces_.push_back({Clock::now() + options_.oneWay + std::exchange(firstDelay_, {}),
                         std::string(buffer, static_cast<size_t>(n))});
      changed_.notify_all();
    }
  }

  void Write() {
    Clock::time_point nextFree = Clock::now();  // when the capped link can take more
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_ || !pieces_.empty(); });
        // Empty here means ended_ is set and all that was queued has been sent; the half-close
        // after the loop then passes the end on.
        if (pieces_.empty()) break;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      std::this_thread::sleep_until(std::max(piece.due, nextFree));
      if (options_.bytesPerSecond > 0) {
        // The cap is paid after a piece: 65,536 bytes at 1,000,000 bytes per second keep the next
        // one back for 65,536 µs. Idle time earns no credit, as the sum starts no earlier than
        // now.
        nextFree = std::max(nextFree, Clock::now()) +
                   std::chrono::microseconds(static_cast<int64_t>(piece.bytes.size()) * 1'000'000 /
                                             options_.bytesPerSecond);
      }
      if (!SendAll(to_, piece.bytes.data(), piece.bytes.size())) {
        ::shutdown(from_, SHUT_RDWR);  // the far side is gone: end this direction too
        break;
      }
    }
    ::shutdown(to_, SHUT_WR);
  }

  int from_, to_;
  LatencyProxy::Options options_;
  std::chrono::microseconds firstDelay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  bool ended_ = false;
  std::thread reader_, writer_;
};
}  // namespace

struct LatencyProxy::Link {
  int client, server;
  Pipe up, down;
  Link(int c, int s, Options options)
      : client(c), server(s), up(c, s, options, 2 * options.oneWay), down(s, c, options, {}) {}
  void Cut() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  // Joins before closing: a descriptor number closed early could be reused while a pipe thread
  // still works with it. This blocks until both directions have ended, so the proxy calls Cut
  // first.
  ~Link() {
    up.Join();
    down.Join();
    ::close(client);
    ::close(server);
  }
};

LatencyProxy::LatencyProxy(int targetPort, Options options)
    : targetPort_(targetPort), options_(options) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("latency proxy: cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

LatencyProxy::~LatencyProxy() {
  // Set before the shutdown wakes accept4, so the loop sees it and returns. Once the acceptor is
  // joined, no new link can appear while the others are cut.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (auto& link : links_) link->Cut();
  links_.clear();  // joins every pipe
}

std::string LatencyProxy::Base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void LatencyProxy::Accept() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
    // A client whose target cannot be reached is closed at once and not counted in connections_.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    ++connections_;
    // On the heap because the pipe threads hold pointers to their Pipe, which therefore must not
    // move.
    auto link = std::make_unique<Link>(client, server, options_);
    link->up.Start();
    link->down.Start();
    std::lock_guard lock(mutex_);
    links_.push_back(std::move(link));
  }
}

}  // namespace hotlaunch::testsupport
