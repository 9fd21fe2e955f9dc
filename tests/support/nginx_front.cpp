/*
 * Runs nginx with the repository's example configuration, changed to work in a test: the
 * upstream's ports, the listen address and the content path. The constructor edits the text,
 * writes it beside a small main configuration that includes it, starts nginx and waits until it
 * accepts a connection. An edit throws when the text it looks for is missing, so a changed example
 * fails here and does not run half adapted.
 */
#include "support/nginx_front.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/nginx.h"
#include "support/raw_client.h"

namespace hotlaunch::testsupport {

namespace fs = std::filesystem;

namespace {
// A file that cannot be opened gives an empty string, so the constructor's error message can
// include logs that may not exist.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Replace(std::string& text, const std::string& from, const std::string& to, bool all) {
  size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::runtime_error("examples/nginx/hotlaunch-serve.conf has no \"" + from + "\"");
  // Goes on after the inserted text, so a replacement that itself contains `from` is not replaced
  // again.
  for (; at != std::string::npos; at = all ? text.find(from, at + to.size()) : std::string::npos)
    text.replace(at, from.size(), to);
}

// The upstream's server lines, one per port, each with the example's own parameters.
void ReplaceUpstream(std::string& conf, const std::vector<int>& ports) {
  const size_t block = conf.find("upstream hotlaunch_serve {");
  const size_t end = conf.find("\n}", block);
  if (block == std::string::npos || end == std::string::npos)
    throw std::runtime_error("examples/nginx/hotlaunch-serve.conf has no upstream hotlaunch_serve");
  std::istringstream lines(conf.substr(block, end - block));
  std::string kept, parameters;
  bool placed = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string server = "  server 127.0.0.1:";
    if (line.rfind(server, 0) != 0) {
      kept += line + "\n";
      continue;
    }
    // Only the first server line supplies the parameters; further ones are dropped.
    if (placed) continue;
    parameters = line.substr(line.find(' ', server.size()));
    for (int port : ports) kept += server + std::to_string(port) + parameters + "\n";
    placed = true;
  }
  if (!placed)
    throw std::runtime_error("the upstream of examples/nginx/hotlaunch-serve.conf has no server");
  // Drops the last newline, since the one before the closing brace is still in conf.
  kept.pop_back();
  conf.replace(block, end - block, kept);
}
}  // namespace

NginxFront::NginxFront(const std::vector<int>& servePorts, const fs::path& content, int workers,
                       int port) {
  std::string conf =
      ReadText(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/nginx/hotlaunch-serve.conf");
  port_ = port > 0 ? port : FreeLoopbackPort();
  ReplaceUpstream(conf, servePorts);
  Replace(conf, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";", false);
  Replace(conf, "/srv/hotlaunch/content/", fs::absolute(content).string() + "/", true);
  const fs::path d = dir_.path();
  std::ofstream(d / "hotlaunch.conf", std::ios::binary) << conf;
  std::ofstream(d / "nginx.conf", std::ios::binary)
      << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes " << workers
      << ";\nerror_log " << (d / "error.log").string() << " warn;\npid "
      << (d / "nginx.pid").string() << ";\nevents { worker_connections 4096; }\nhttp {\n"
      << "  access_log " << (d / "access.log").string() << ";\n"
      << "  client_body_temp_path " << d.string() << "/body;\n  proxy_temp_path " << d.string()
      << "/proxy;\n  fastcgi_temp_path " << d.string() << "/fastcgi;\n  uwsgi_temp_path "
      << d.string() << "/uwsgi;\n  scgi_temp_path " << d.string() << "/scgi;\n  include "
      << (d / "hotlaunch.conf").string() << ";\n}\n";
  process_ = std::make_unique<BackgroundProcess>(
      std::string("/usr/sbin/nginx -p ") + ShellQuote(d.string()) + " -c " +
          ShellQuote((d / "nginx.conf").string()),
      (d / "nginx.out").string(), (d / "nginx.err").string());
  // Waits up to 300 × 10 ms, about three seconds, plus the time the connection attempts take. The
  // port stays the same throughout, unlike in Nginx, which picks new ones.
  for (int i = 0; i < 300; ++i) {
    if (RawClient("127.0.0.1", port_).ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nginx did not start with the example configuration: " +
                           ReadText(d / "nginx.err") + ReadText(d / "error.log"));
}

NginxFront::~NginxFront() = default;

std::string NginxFront::Base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string NginxFront::Configuration() const {
  // Read back from the file nginx was given, so it shows the edited text and not the example.
  return ReadText(dir_.path() / "hotlaunch.conf");
}

}  // namespace hotlaunch::testsupport
