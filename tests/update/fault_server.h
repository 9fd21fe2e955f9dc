#pragma once
// A content server on a loopback port that serves a content tree under /StreamingAssets/
// like a static host, and can break the response for one path (or every content file) in
// the ways a network, a broken CDN or a hostile host does.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/portable/files.h"
#include "support/loopback_server.h"

namespace hotlaunch::update::test {

enum class Fault {
  None,
  ShortBody,
  WrongByte,
  NotFound,
  ServerError,
  ResetMidBody,
  StallMidBody,
  EmptyBody,
  Endless,       // a chunked body that never ends
  Drip,          // a chunked body of one byte every 0.7 s, for ever
  Longer,        // the file and 1 MiB more, its length announced
  IgnoresRange,  // the whole file with 200, whatever range was asked for
};

// Break("*", …) breaks every content file, leaving the version file and the manifest;
// Break("folder/", …) every file below that folder.
inline constexpr const char* kEveryContentFile = "*";

class FaultServer {
 public:
  // With `versionServer`, it also answers the version query ("client/getVersion", any
  // signature) with its own address as the resource address, and takes reports ("report").
  explicit FaultServer(std::filesystem::path tree, bool versionServer = false)
      : tree_(std::move(tree)) {
    server_.server().Get(R"(/StreamingAssets/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           Serve(req.matches[1], res);
                         });
    if (versionServer) {
      server_.server().Get("/client/getVersion", [this](const auto&, httplib::Response& res) {
        res.set_content(platform::DeflateZlib(R"({"code":1000,"data":{"resUrl":")" +
                                              platform::EscapeDataString(Base()) + R"("}})"),
                        "application/octet-stream");
      });
      server_.server().Get("/report/log", [](const auto&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
      });
    }
    server_.Start();
  }
  // Stopped before the members its handlers read go.
  ~FaultServer() { server_.Stop(); }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  std::string Base() const { return server_.Base(); }
  void Break(const std::string& path, Fault fault) {
    {
      // Set while the server's threads answer requests.
      std::lock_guard lock(victimMutex_);
      victim_ = path;
    }
    fault_ = fault;
  }
  void Heal() { fault_ = Fault::None; }
  // Requests for `path` so far (query ignored).
  int Count(const std::string& path) const {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.path == "/StreamingAssets/" + path;
    return n;
  }
  // Body bytes the endless and dripping faults have sent.
  size_t FaultBytesSent() const { return faultBytes_; }
  testsupport::LoopbackServer& loopback() { return server_; }

 private:
  void Serve(const std::string& path, httplib::Response& res) {
    std::optional<std::string> bytes = platform::ReadFile((tree_ / path).string());
    if (!bytes) {
      res.status = 404;
      return;
    }
    std::string victimPath;
    {
      std::lock_guard lock(victimMutex_);
      victimPath = victim_;
    }
    const bool victim =
        path == victimPath ||
        (victimPath == kEveryContentFile && path != "updatever.txt" && path != "dllfiles.txt") ||
        (!victimPath.empty() && victimPath.back() == '/' && path.rfind(victimPath, 0) == 0);
    Fault fault = victim ? fault_.load() : Fault::None;
    switch (fault) {
      case Fault::None:
        res.set_content(*bytes, "application/octet-stream");
        return;
      case Fault::NotFound:
        res.status = 404;
        return;
      case Fault::ServerError:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Fault::EmptyBody:
        res.set_content("", "application/octet-stream");
        return;
      case Fault::Endless:
      case Fault::Drip:
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, fault](size_t, httplib::DataSink& sink) {
                                           static const std::string piece(65536, 'e');
                                           const size_t n = fault == Fault::Drip ? 1 : piece.size();
                                           if (server_.Stopping() || !sink.write(piece.data(), n))
                                             return false;
                                           faultBytes_ += n;
                                           if (fault == Fault::Drip)
                                             server_.StallFor(std::chrono::milliseconds(700));
                                           return true;
                                         });
        return;
      case Fault::IgnoresRange:
        // The server cuts a range out of any body of known length, so this one has none.
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream",
                                         [whole = *bytes](size_t, httplib::DataSink& sink) {
                                           sink.write(whole.data(), whole.size());
                                           sink.done();
                                           return true;
                                         });
        return;
      case Fault::Longer:
        res.set_content(*bytes + std::string(1 << 20, 'L'), "application/octet-stream");
        return;
      case Fault::WrongByte: {
        std::string wrong = *bytes;
        wrong[wrong.size() / 2] ^= 0x01;
        res.set_content(wrong, "application/octet-stream");
        return;
      }
      case Fault::ShortBody:
      case Fault::ResetMidBody:
      case Fault::StallMidBody: {
        std::string full = *bytes;
        const size_t half = full.size() / 2;
        res.set_content_provider(
            full.size(), "application/octet-stream",
            [this, full, half, fault](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset < half) {
                sink.write(full.data(), half);
                return true;
              }
              if (fault == Fault::StallMidBody) server_.StallFor(std::chrono::seconds(20));
              // A short body and a reset both end the connection early.
              return false;
            });
        return;
      }
    }
  }

  std::filesystem::path tree_;
  testsupport::LoopbackServer server_;
  std::mutex victimMutex_;
  std::string victim_;
  std::atomic<Fault> fault_{Fault::None};
  std::atomic<size_t> faultBytes_{0};
};

}  // namespace hotlaunch::update::test
