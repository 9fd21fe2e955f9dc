#pragma once
// A loopback port nothing listens on right now, for a command that must be told its port
// before it starts (a configuration that names it).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hotlaunch::testsupport {

inline int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(s);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace hotlaunch::testsupport
