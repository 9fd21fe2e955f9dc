#pragma once
// nginx on a loopback port serving a directory at /StreamingAssets/, as a CDN would serve a
// published content tree. Started in the foreground under this object, stopped by pid.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

namespace hotlaunch::testsupport {

class Nginx {
 public:
  struct Options {
    // Also serve over TLS with a certificate made for the run (CaFile() trusts it): one
    // port offering HTTP/2 and HTTP/1.1 by ALPN, one HTTP/1.1 only, and a cleartext port
    // that speaks HTTP/2 to clients that know it beforehand.
    bool tls = false;
    // Goes into the content's location block (for example "limit_rate 1m;").
    std::string locationConfig{};
    // The address it listens on (and its certificate names): another than loopback for a
    // host inside a network namespace of the packet rig.
    std::string address = "127.0.0.1";
  };
  explicit Nginx(const std::filesystem::path& contentRoot) : Nginx(contentRoot, Options{}) {}
  Nginx(const std::filesystem::path& contentRoot, const std::string& locationConfig)
      : Nginx(contentRoot, WithLocation(locationConfig)) {}
  Nginx(const std::filesystem::path& contentRoot, Options options);
  ~Nginx();
  int port() const { return port_; }
  // "http://ADDRESS:PORT/": the resource address; the content is under StreamingAssets/.
  std::string Base() const;
  // With Options::tls: "https://127.0.0.1:PORT/" offering HTTP/2, the same offering only
  // HTTP/1.1, the cleartext HTTP/2 one, and the certificate to trust (PEM).
  std::string TlsBase() const;
  std::string Tls11Base() const;
  std::string H2cBase() const;
  std::string CaFile() const;
  // Per request served so far, in order: the protocol ("HTTP/1.1", "HTTP/2.0") and the
  // number nginx gave its connection.
  struct Served {
    std::string path, protocol;
    long connection = 0;
  };
  std::vector<Served> Log() const;
  // Requests served so far, by path (query stripped), from the access log.
  std::map<std::string, int> RequestsByPath() const;
  int RequestCount() const;
  // Body bytes sent so far, from the access log.
  int64_t BytesSent() const;

 private:
  static Options WithLocation(const std::string& locationConfig) {
    Options options;
    options.locationConfig = locationConfig;
    return options;
  }
  platform::testing::TempDir dir_;
  std::string address_;
  int port_ = 0, tlsPort_ = 0, tls11Port_ = 0, h2cPort_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace hotlaunch::testsupport
