/*
 * Speaks HTTP/1.1 over a TCP socket whose local address the caller picks. Received bytes collect
 * in in_, from which ReadAnswer cuts one answer at a time, leaving any surplus for the next call.
 * ReadAnswer and ClosedWithin each work against one deadline, however many reads they need.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace hotlaunch::testsupport {

namespace {
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}
}  // namespace

RawClient::RawClient(const char* from, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The local port stays 0, so the kernel picks a free one.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Readable(int ms) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

int RawClient::ReadAnswer(int ms, std::string* body) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  size_t head;
  while ((head = in_.find("\r\n\r\n")) == std::string::npos)
    if (!Receive(MsLeft(end))) return 0;
  const std::string headers = in_.substr(0, head);
  size_t length = 0;
  // The label is 16 characters long; without it the length stays 0 and the body is taken as empty.
  if (size_t at = headers.find("Content-Length: "); at != std::string::npos)
    length = std::stoul(headers.substr(at + 16));
  while (in_.size() < head + 4 + length)
    if (!Receive(MsLeft(end))) return 0;
  if (body) *body = in_.substr(head + 4, length);
  in_.erase(0, head + 4 + length);
  // "HTTP/1.1 200 OK" gives 200, since nine characters precede the status.
  return headers.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(headers.substr(9, 3)) : 0;
}

bool RawClient::ClosedWithin(int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // poll waits forever on a negative timeout, and the deadline can pass after the loop's check,
    // hence at least 1 ms.
    if (!Readable(std::max(1, MsLeft(end)))) continue;
    char sink[4096];
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as closed.
    if (n <= 0) return true;
  }
  return false;
}

bool RawClient::Receive(int msLeft) {
  if (msLeft <= 0 || !Readable(msLeft)) return false;
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  in_.append(buffer, static_cast<size_t>(n));
  return true;
}

int GetFrom(const char* from, int port, const std::string& target, std::string* body) {
  RawClient c(from, port);
  if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
  return c.ReadAnswer(5000, body);
}

}  // namespace hotlaunch::testsupport
