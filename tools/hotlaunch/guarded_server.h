#pragma once
// The library's HTTP server with the limits a server facing the open network needs. Its own
// connection loop holds a thread per connection for as long as a client likes (a client
// that drips one header byte every 2 s holds it for hours) from a pool of fixed size, reads
// a request line of any length into memory and reads a body it will refuse, whole, before
// refusing it. Here each connection runs under deadlines and byte limits of its own:
//   - a request's line and headers arrive within a deadline and a size, or the connection
//     is closed; a kept-open connection waits a while for its next request, no longer;
//   - a write that the client does not take for a while ends the connection;
//   - a client (one address) holds a limited number of connections, and so does the
//     server; past either, a connection is answered 503 at once and closed;
//   - threads are started as connections need them, up to the connection limit (and a few
//     for refusals), so slow clients never keep a quick one waiting for a thread.
// The endpoints decide about bodies in a pre-routing handler (RefuseBody): a body they
// refuse is never read, and its connection is closed after the answer.
//
// The connection loop replaces the library's (its virtual process_and_close_socket, which
// its accept loop calls for each connection); each request in it still goes through the
// library's own parsing, routing and answer (process_request) over a stream of ours.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace hotlaunch::tools {

struct ServeLimits {
  int maxConnections = 256;       // open at once
  int maxClientConnections = 32;  // open at once from one address
  int headTimeoutMs = 10'000;     // from the first byte of a request to its last header
  int idleTimeoutMs = 5'000;      // a kept-open connection's wait for the next request
  int writeStallMs = 10'000;      // a write the client takes nothing of for this long
  size_t maxHeadBytes = 16 * 1024;
  size_t keepAliveRequests = 1000;  // then the connection is closed (what nginx does)
};

class GuardedServer : public httplib::Server {
 public:
  // `log` gets one line for each connection refused or cut (none when empty).
  GuardedServer(ServeLimits limits, std::function<void(const std::string&)> log);

  // After a bind: room for a burst of connections in the kernel's queue (the library asks
  // for five, and a full queue costs a client a second before its connection is retried).
  void WidenListenQueue();

  // From a pre-routing handler: the request's body (when it has one) is refused with `res`
  // (413 and `why`) unread, and the connection closed after the answer. True when the
  // request has a body that is more than `cap` bytes, or of unknown length.
  static bool RefuseBody(const httplib::Request& req, httplib::Response& res, size_t cap);

  const ServeLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Why a connection from `address` is not taken now; empty when it is (and counted).
  std::string Admit(const std::string& address);
  void Leave(const std::string& address);
  void Log(const std::string& line) const;

  ServeLimits limits_;
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::map<std::string, int> byClient_;
  int open_ = 0;
};

}  // namespace hotlaunch::tools
