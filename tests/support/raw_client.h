#pragma once
// One HTTP/1.1 connection from a loopback address of the caller's choice (all of 127/8 is
// this machine, so each simulated client or attacker can have an address of its own, as a
// client on the network would) to 127.0.0.1:port, spoken byte by byte.
#include <string>
#include <string_view>

namespace hotlaunch::testsupport {

class RawClient {
 public:
  // Not connected (ok() false) when the address cannot be bound or nothing listens.
  RawClient(const char* from, int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view bytes);
  // Whether the server sent something or closed within `ms` (without reading it).
  bool Readable(int ms);
  // One answer: its status, with its body in `body`; 0 when the connection closed or
  // nothing came within `ms`. Bodies are read by their Content-Length.
  int ReadAnswer(int ms, std::string* body = nullptr);
  // Whether the server has closed the connection, waiting up to `ms` (what it sent before
  // is read and dropped).
  bool ClosedWithin(int ms);

 private:
  bool Receive(int msLeft);
  int fd_ = -1;
  std::string in_;
};

// A GET of `target` on a new connection from `from`: the status (0: no answer within 5 s).
int GetFrom(const char* from, int port, const std::string& target, std::string* body = nullptr);

}  // namespace hotlaunch::testsupport
