#pragma once
// nginx on a loopback port serving a directory at /StreamingAssets/, as a CDN would serve a
// published content tree. Started in the foreground under this object, stopped by pid.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "hotlaunch/platform/testing/temp_dir.h"
#include "support/process.h"

namespace hotlaunch::testsupport {

class Nginx {
 public:
  // `locationConfig` goes into the content's location block (for example "limit_rate 1m;").
  explicit Nginx(const std::filesystem::path& contentRoot, const std::string& locationConfig = "");
  ~Nginx();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/": the resource address; the content is under StreamingAssets/.
  std::string Base() const;
  // Requests served so far, by path (query stripped), from the access log.
  std::map<std::string, int> RequestsByPath() const;
  int RequestCount() const;
  // Body bytes sent so far, from the access log.
  int64_t BytesSent() const;

 private:
  platform::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace hotlaunch::testsupport
