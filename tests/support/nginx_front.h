#pragma once
// nginx with the production configuration of examples/nginx/hotlaunch-serve.conf in front
// of serve processes, for the tests and the load benchmark: the addresses made the run's
// own (where it listens, the upstream's servers, the content root), nothing else changed.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

namespace hotlaunch::testsupport {

class NginxFront {
 public:
  // One upstream server per port of `servePorts`; the content tree and the release
  // folders from `content`. `workers`: nginx's worker processes. std::runtime_error when
  // the configuration has another shape or nginx does not start. `port`: where it listens
  // (0: a free port), for a version file that must name it before nginx starts.
  NginxFront(const std::vector<int>& servePorts, const std::filesystem::path& content,
             int workers = 1, int port = 0);
  ~NginxFront();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string Base() const;
  // The configuration as nginx runs it.
  std::string Configuration() const;

 private:
  platform::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace hotlaunch::testsupport
