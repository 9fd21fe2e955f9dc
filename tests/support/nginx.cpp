/*
 * Writes an nginx configuration into a temporary directory, runs nginx on it and reads the access
 * log back to report what was served. The constructor returns only when the configured ports
 * accept connections, and throws otherwise. The log readers open the file afresh on each call and
 * rely on the field order of the `served` format set in the constructor. nginx logs a request when
 * it is finished, so one still under way is not in their answers; lines other than GET are passed
 * over.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hotlaunch::testsupport {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname then tells which port it took. After the close
  // another process may take it, hence the retries in the Nginx constructor.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {
bool Accepts(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

Nginx::Nginx(const std::filesystem::path& contentRoot, Options options) {
  // Made absolute because nginx runs with the temporary directory as its prefix, not the test's
  // working directory.
  const std::string root = std::filesystem::absolute(contentRoot).string();
  const auto d = dir_.path();
  address_ = options.address;
  const std::string& a = address_;
  // Made once, before the retries, since the certificate names the address and not a port. -nodes
  // leaves the key without a passphrase, so nginx can start unattended.
  if (options.tls) {
    // A certificate for the address that signs itself: the test trusts exactly it.
    auto made = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + a +
                           " -addext subjectAltName=IP:" + a + " -keyout " +
                           ShellQuote((d / "key.pem").string()) + " -out " +
                           ShellQuote((d / "cert.pem").string()));
    if (made.exitCode != 0) throw std::runtime_error("openssl made no certificate: " + made.err);
  }
  // Each try takes fresh ports and writes the configuration again. process_ is set only by a try
  // that came up, and that ends the loop.
  for (int tries = 0; tries < 5 && !process_; ++tries) {
    port_ = FreeLoopbackPort();
    std::string extra;
    if (options.tls) {
      tlsPort_ = FreeLoopbackPort();
      tls11Port_ = FreeLoopbackPort();
      h2cPort_ = FreeLoopbackPort();
      // These listen lines join the plain server block, so three ports share one location; the
      // port for HTTP/1.1 over TLS gets a server block of its own, without http2.
      extra = "    listen " + a + ":" + std::to_string(tlsPort_) + " ssl http2;\n" + "    listen " +
              a + ":" + std::to_string(h2cPort_) + " http2;\n" + "    ssl_certificate " +
              (d / "cert.pem").string() + ";\n" + "    ssl_certificate_key " +
              (d / "key.pem").string() + ";\n";
    }
    std::string http11Server;
    if (options.tls)
      http11Server = "  server {\n    listen " + a + ":" + std::to_string(tls11Port_) +
                     " ssl;\n    ssl_certificate " + (d / "cert.pem").string() +
                     ";\n    ssl_certificate_key " + (d / "key.pem").string() +
                     ";\n    location /StreamingAssets/ { alias " + root + "/; " +
                     options.locationConfig + " }\n  }\n";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. Started as root, nginx would by default run its workers as another user, who
    // may be unable to read the test's directories; `user root` prevents that.
    std::ofstream(d / "nginx.conf")
        << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\n"
        << "error_log " << (d / "error.log").string() << " warn;\npid "
        << (d / "nginx.pid").string() << ";\nevents { worker_connections 512; }\nhttp {\n"
        << "  log_format served '$remote_addr [$time_local] \"$request\" $status "
           "$body_bytes_sent $connection';\n"
        << "  access_log " << (d / "access.log").string() << " served;\n"
        << "  http2_max_concurrent_streams 256;\n"
        // As a CDN speaks today (nginx 1.22 leaves TLS 1.3 out by default): one round
        // trip for a new session's handshake.
        << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "  client_body_temp_path " << d.string() << "/body;\n  proxy_temp_path " << d.string()
        << "/proxy;\n  fastcgi_temp_path " << d.string() << "/fastcgi;\n  uwsgi_temp_path "
        << d.string() << "/uwsgi;\n  scgi_temp_path " << d.string() << "/scgi;\n"
        << "  sendfile on;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
        << "  types { application/octet-stream bin; }\n  default_type application/octet-stream;\n"
        << "  server {\n    listen " << a << ":" << port_ << ";\n"
        << extra << "    location /StreamingAssets/ { alias " << root << "/; "
        << options.locationConfig << " }\n  }\n"
        << http11Server << "}\n";
    auto process =
        std::make_unique<BackgroundProcess>("/usr/sbin/nginx -p " + ShellQuote(d.string()) +
                                                " -c " + ShellQuote((d / "nginx.conf").string()),
                                            (d / "nginx.out").string(), (d / "nginx.err").string());
    // Waits up to 200 × 10 ms, about two seconds, for the plain port; the TLS and cleartext HTTP/2
    // ports are then tried once.
    for (int i = 0; i < 200 && !Accepts(a, port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool up =
        Accepts(a, port_) &&
        (!options.tls || (Accepts(a, tlsPort_) && Accepts(a, tls11Port_) && Accepts(a, h2cPort_)));
    if (up) process_ = std::move(process);
  }
  if (!process_) throw std::runtime_error("nginx did not start (see its error.log)");
}

Nginx::~Nginx() {
  if (process_) process_->Stop();
}

std::string Nginx::Base() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/";
}
// tlsPort_, like the two ports below, stays 0 unless Options::tls was set.
std::string Nginx::TlsBase() const {
  return "https://" + address_ + ":" + std::to_string(tlsPort_) + "/";
}
std::string Nginx::Tls11Base() const {
  return "https://" + address_ + ":" + std::to_string(tls11Port_) + "/";
}
std::string Nginx::H2cBase() const {
  return "http://" + address_ + ":" + std::to_string(h2cPort_) + "/";
}
std::string Nginx::CaFile() const {
  return (dir_.path() / "cert.pem").string();
}

std::vector<Nginx::Served> Nginx::Log() const {
  std::vector<Served> served;
  std::ifstream log(dir_.path() / "access.log");
  for (std::string line; std::getline(log, line);) {
    // ... "GET /path?query HTTP/2.0" 200 123 7
    size_t start = line.find("\"GET ");
    size_t close = line.find('"', start + 1);
    if (start == std::string::npos || close == std::string::npos) continue;
    // For "GET /a.bin?v=1 HTTP/2.0" this is `/a.bin?v=1 HTTP/2.0`: the query starts at 6 and the
    // last space is at 10, so the path is /a.bin and the protocol HTTP/2.0. Without a query, find
    // gives npos and min picks the space.
    std::string request = line.substr(start + 5, close - start - 5);
    size_t space = request.rfind(' ');
    Served s;
    s.path = request.substr(0, std::min(request.find('?'), space));
    s.protocol = request.substr(space + 1);
    s.connection = std::atol(line.c_str() + line.rfind(' ') + 1);
    served.push_back(std::move(s));
  }
  return served;
}

std::map<std::string, int> Nginx::RequestsByPath() const {
  std::map<std::string, int> counts;
  std::ifstream log(dir_.path() / "access.log");
  for (std::string line; std::getline(log, line);) {
    // ... "GET /path?query HTTP/1.1" ...
    size_t start = line.find("\"GET ");
    if (start == std::string::npos) continue;
    start += 5;
    // Stops at the query or at the space before the protocol, so /a?x=1 and /a?x=2 count as one
    // path.
    size_t end = line.find_first_of(" ?", start);
    ++counts[line.substr(start, end - start)];
  }
  return counts;
}

int64_t Nginx::BytesSent() const {
  int64_t bytes = 0;
  std::ifstream log(dir_.path() / "access.log");
  for (std::string line; std::getline(log, line);) {
    // ... "GET /path HTTP/1.1" STATUS BYTES ...
    size_t quote = line.find("\" ", line.find("\"GET "));
    // A line without GET ends here too: the inner find gives npos, and a search from there finds
    // nothing.
    if (quote == std::string::npos) continue;
    long long status = 0, sent = 0;
    // From `200 123` this adds 123; the status is read only to get past it.
    if (std::sscanf(line.c_str() + quote + 2, "%lld %lld", &status, &sent) == 2) bytes += sent;
  }
  return bytes;
}

int Nginx::RequestCount() const {
  int n = 0;
  for (const auto& [path, count] : RequestsByPath()) n += count;
  return n;
}

}  // namespace hotlaunch::testsupport
