// What the update pass costs the transport: one certificate store for every connection of a
// pass (a private CA among the system's certificates, as a studio ships it), and one
// connection per file in flight, reused for the whole pass, also behind a slow link.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <set>

#include "hotlaunch/ports/desktop/curl_http_client.h"
#include "support/latency_proxy.h"
#include "support/nginx.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using test::Content;
using test::UpdateHost;
namespace fs = std::filesystem;

// Counts the times a file is opened, by anyone, from now on.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK)) {
    if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0)
      ADD_FAILURE() << "no inotify watch on " << file;
  }
  ~OpenCounter() { ::close(fd_); }
  int Opens() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->mask & IN_OPEN) ++opens_;
        p += sizeof(inotify_event) + event->len;
      }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

void AddSlowFiles(Content& c, int count) {
  test::FillSample(c);
  for (int i = 0; i < count; ++i)
    c.Set("m/" + std::to_string(i) + ".bin",
          std::string(3000 + i, static_cast<char>('a' + i % 26)));
  c.Publish();
}

std::set<long> Connections(const testsupport::Nginx& nginx) {
  std::set<long> connections;
  for (const auto& served : nginx.Log()) connections.insert(served.connection);
  return connections;
}

TEST(TransportTest, EveryConnectionOfAPassSharesOneCertificateStore) {
  Content c;
  AddSlowFiles(c, 24);
  // Past its first 2 KiB each file takes half a second, so eight in flight overlap and
  // HTTP/1.1 needs eight connections, each with its handshake.
  testsupport::Nginx nginx(c.tree, {.tls = true, .locationConfig = "limit_rate 2k;"});
  const fs::path bundle = c.dir.path() / "bundle.pem";
  test::WriteFile(bundle, test::ReadText("/etc/ssl/certs/ca-certificates.crt") +
                              test::ReadText(nginx.CaFile()));
  LoadDll::DownloadsInFlight = 8;
  UpdateHost h(nginx.Tls11Base());
  platform::HttpClient& http = h.host.engine().GetHttp();
  platform::HttpClient::Settings settings = http.GetSettings();
  settings.caFile = bundle.string();
  http.SetSettings(settings);
  OpenCounter opens(bundle);
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  h.ExpectStorageMatches(c);
  EXPECT_EQ(Connections(nginx).size(), 8u);
  EXPECT_EQ(opens.Opens(), 1) << "the bundle is parsed once for the pass, not per handshake";
}

TEST(TransportTest, EachFileInFlightKeepsOneConnectionForThePass) {
  Content c;
  AddSlowFiles(c, 160);
  testsupport::Nginx nginx(c.tree);
  struct Case {
    const char* name;
    std::chrono::microseconds oneWay;
    int inFlight;
  } const cases[] = {
      {"loopback, 8 in flight", std::chrono::microseconds(0), 8},
      {"20 ms round trip, 8 in flight", std::chrono::microseconds(10'000), 8},
      {"20 ms round trip, 16 in flight", std::chrono::microseconds(10'000), 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::LatencyProxy proxy(nginx.port(), {.oneWay = k.oneWay});
    LoadDll::DownloadsInFlight = k.inFlight;
    UpdateHost h(proxy.Base());
    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(h.exceptions, 0);
    h.ExpectStorageMatches(c);
    // The version file and the manifest go first, on the connection the first slot goes on
    // with; no connection closes while the pass still needs one.
    EXPECT_LE(proxy.Connections(), k.inFlight);
    auto& curl = dynamic_cast<platform::CurlHttpClient&>(h.host.engine().GetHttp());
    EXPECT_EQ(curl.ConnectionsOpened(), static_cast<uint64_t>(proxy.Connections()));
  }
}

}  // namespace
}  // namespace hotlaunch::update
