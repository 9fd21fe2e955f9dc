// `hotlaunch serve` against clients that mean it harm: connections that drip their headers,
// clients that flood reports, bodies of gigabytes, and the nginx configuration of the
// production deployment (examples/nginx) in front of it. Every client is on loopback; an
// attacker's connections come from an address of their own (127.0.0.2, 127.0.0.3: all of
// 127/8 is this machine), as a client on the network would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "hotlaunch/server/param_map.h"
#include "support/nginx_front.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/stores.h"
#include "tools/hotlaunch/dev_server.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::RawClient;

constexpr const char* kPhpKey = "hostile-php-7c1d";
constexpr const char* kReportKey = "hostile-report-2e9a";

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A signed report target, as the launcher sends it.
std::string ReportTarget(const std::string& device, int64_t step = 10000) {
  const std::string data = R"({"event":"dadian","function_id":)" + std::to_string(step) +
                           R"(,"device":{"id":")" + device + R"("}})";
  return "/report/log?data=" + platform::EscapeDataString(data) +
         "&sign=" + platform::Md5Hex(std::string("data") + kReportKey);
}

std::string VersionTarget() {
  server::ParamMap p;
  p.Set("appVer", std::string("1.0.0"));
  p.Set("time", std::string("1"));
  return "/client/getVersion?appVer=1.0.0&time=1&sign=" + server::SignParams(p, kPhpKey);
}

struct Serve {
  platform::testing::TempDir dir;
  tools::DevServerOptions options;
  std::unique_ptr<tools::DevServer> server;
  int port = 0;

  explicit Serve(tools::ServeLimits limits = {}, int64_t maxEvents = 1'000'000,
                 testsupport::Store store = testsupport::Store::Sqlite) {
    Write(dir.path() / "keys.json", std::string(R"({"url":{"phpKey":")") + kPhpKey +
                                        R"(","reportKey":")" + kReportKey + R"("}})");
    Write(dir.path() / "content/a.txt", "static bytes");
    options.configFile = (dir.path() / "keys.json").string();
    options.dbFile = testsupport::NewTelemetryDatabase(store, dir.path());
    options.contentDir = (dir.path() / "content").string();
    options.quiet = true;
    options.limits = limits;
    options.maxEvents = maxEvents;
    server = std::make_unique<tools::DevServer>(options);
    port = server->Start();
  }
  // Rows of the table, read after the server stopped.
  int64_t Devices(int64_t step) {
    server->Stop();
    for (const tools::FunnelRow& row : tools::DevServer::Funnel(options.dbFile).rows)
      if (row.stepId == step) return row.devices;
    return 0;
  }
};

// The time the version query takes from 127.0.0.1, on a new connection each time, and
// whether its reply is the signed one.
double TimeVersionQuery(int port, bool& answered) {
  const Clock::time_point start = Clock::now();
  RawClient client("127.0.0.1", port);
  std::string body;
  answered = client.ok() &&
             client.Send("GET " + VersionTarget() + " HTTP/1.1\r\nHost: x\r\n\r\n") &&
             client.ReadAnswer(5000, &body) == 200 &&
             platform::InflateZlib(body, 4096, 1 << 20).rfind(R"({"code":1000,)", 0) == 0;
  return MsSince(start);
}

struct Figures {
  std::vector<double> ms;
  double Median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// 64 connections from 127.0.0.3 that drip a header byte every 500 ms, and 64 keep-alive
// clients from 127.0.0.2 that send signed reports as fast as they are answered; meanwhile
// the version query from 127.0.0.1, five times a second. Each attacker address holds at
// most its 32 connections (the rest are refused at once), a dripping head is cut at its
// deadline, and every report answered ok is in the table.
TEST(ServeUnderAttackTest, TheVersionQueryStillAnswersWhileClientsDripAndFlood) {
  tools::ServeLimits limits;
  limits.headTimeoutMs = 3000;  // 10 s by default; shorter, so that the test sees it
  Serve s(limits);
  constexpr int kAttackers = 64;
  constexpr auto kAttack = std::chrono::milliseconds(6000);
  const Clock::time_point end = Clock::now() + kAttack;
  std::atomic<int> dripsRefused{0}, dripsCut{0}, floodsRefused{0}, reportsStored{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.emplace_back([&, i] {
      RawClient c("127.0.0.3", s.port);
      if (!c.ok() || !c.Send("GET /funnel HTTP/1.1\r\nHost: x\r\nX-Drip-" + std::to_string(i)))
        return;
      const Clock::time_point start = Clock::now();
      while (Clock::now() < end) {
        if (c.Readable(500)) {
          // Refused at once (503), or cut at the deadline: an answer or the close.
          std::string body;
          int status = c.ReadAnswer(1000, &body);
          if (status == 503 && MsSince(start) < 1000)
            ++dripsRefused;
          else if (MsSince(start) >= limits.headTimeoutMs - 100)
            ++dripsCut;
          return;
        }
        if (!c.Send("a")) return;
      }
    });
    attackers.emplace_back([&, i] {
      int sent = 0;
      while (Clock::now() < end) {
        RawClient c("127.0.0.2", s.port);
        bool refused = false;
        while (c.ok() && Clock::now() < end) {
          const std::string target =
              ReportTarget("flood-" + std::to_string(i) + "-" + std::to_string(sent++ % 50));
          if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
          const int status = c.ReadAnswer(5000);
          if (status == 200) ++reportsStored;
          if (status == 503) refused = true;
          if (status != 200) break;
        }
        if (refused) {
          ++floodsRefused;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them at work
  Figures query;
  int unanswered = 0;
  while (Clock::now() < end - std::chrono::milliseconds(200)) {
    bool answered = false;
    query.ms.push_back(TimeVersionQuery(s.port, answered));
    if (!answered) ++unanswered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::thread& t : attackers) t.join();
  const double median = query.Median();
  std::printf(
      "version query under %d dripping and %d flooding connections: %zu queries, median %.1f "
      "ms, max %.1f ms; %d reports stored, drips refused %d and cut %d, flood connections "
      "refused %d\n",
      kAttackers, kAttackers, query.ms.size(), median, query.Max(), reportsStored.load(),
      dripsRefused.load(), dripsCut.load(), floodsRefused.load());
  RecordProperty("version_query_median_ms", std::to_string(median));
  RecordProperty("version_query_max_ms", std::to_string(query.Max()));
  EXPECT_EQ(unanswered, 0);
  EXPECT_GE(query.ms.size(), 10u);
  EXPECT_LT(query.Max(), 1000.0) << "a generous bound: the figure above is what counts";
  EXPECT_EQ(dripsRefused.load(), kAttackers - limits.maxClientConnections);
  EXPECT_EQ(dripsCut.load(), limits.maxClientConnections);
  EXPECT_GT(floodsRefused.load(), 0);
  EXPECT_GT(reportsStored.load(), 0);
  // Every report answered ok is stored: 64 flooders, 50 devices each.
  s.server->Stop();
  int64_t stored = 0;
  for (const tools::FunnelRow& row : tools::DevServer::Funnel(s.options.dbFile).rows)
    stored += row.stepId == 10000 ? row.devices : 0;
  EXPECT_LE(stored, 64 * 50);
  EXPECT_GT(stored, 0);
}

// The peak resident memory of this process so far, in bytes.
size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Sends `head` and then up to 1.5 GiB of `piece`s (wrapped as chunks when `chunked`) while
// the server lets it; returns the bytes of body sent before the server answered or closed.
size_t SendHuge(RawClient& c, const std::string& head, bool chunked, int& status) {
  status = 0;
  if (!c.Send(head)) return 0;
  const std::string piece(1 << 20, 'x');
  const std::string chunk = "100000\r\n" + piece + "\r\n";
  size_t sent = 0;
  while (sent < (size_t{3} << 29)) {
    if (c.Readable(0)) break;
    if (!c.Send(chunked ? chunk : piece)) break;
    sent += piece.size();
  }
  status = c.ReadAnswer(2000);
  return sent;
}

TEST(ServeUnderAttackTest, HugeBodiesAndEndlessHeadsAreRefusedBeforeTheyAreRead) {
  Serve s;
  const size_t before = PeakResidentBytes();
  struct Case {
    const char* what;
    std::string head;
    bool chunked;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"a GET whose Content-Length is 1.5 GiB",
       "GET " + ReportTarget("big") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1610612736\r\n\r\n",
       false, 413},
      {"a chunked POST of 1.5 GiB",
       "POST /report/log HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true, 413},
      {"a request line that never ends", "GET /report/log?data=", false, 0},
      // The request line was read: the answer says the request is bad.
      {"headers that never end", "GET /funnel HTTP/1.1\r\nHost: x\r\nX-Long: ", false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client("127.0.0.2", s.port);
    ASSERT_TRUE(client.ok());
    const Clock::time_point start = Clock::now();
    int status = 0;
    const size_t sent = SendHuge(client, c.head, c.chunked, status);
    std::printf("%s: answered %d after %.1f ms and %zu KiB of body\n", c.what, status,
                MsSince(start), sent >> 10);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(client.ClosedWithin(2000)) << "the connection is closed after the answer";
    EXPECT_LT(sent, size_t{64} << 20) << "refused before the body was read";
  }
  const size_t grown = PeakResidentBytes() - before;
  std::printf("peak memory grew by %.1f MiB\n", grown / 1048576.0);
  EXPECT_LT(grown, size_t{32} << 20);
  // The server goes on serving.
  bool answered = false;
  TimeVersionQuery(s.port, answered);
  EXPECT_TRUE(answered);
  EXPECT_EQ(s.Devices(10000), 0) << "nothing of the refused requests was stored";
}

class ServeTableCapTest : public ::testing::TestWithParam<testsupport::Store> {};

TEST_P(ServeTableCapTest, TheTelemetryTableStopsAtItsCapAndKeepsWhatItHolds) {
  Serve s({}, 5, GetParam());
  RawClient c("127.0.0.2", s.port);
  std::vector<int> statuses;
  std::string body;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        c.Send("GET " + ReportTarget("d" + std::to_string(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    statuses.push_back(c.ReadAnswer(5000, &body));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 503, 503, 503}));
  EXPECT_EQ(body, "the telemetry table is full (5 events, --max-events); nothing more is stored");
  EXPECT_EQ(s.Devices(10000), 5);
}

HOTLAUNCH_ON_BOTH_STORES(ServeTableCapTest);

// What one address may hold, and a refusal that costs the others nothing.
TEST(ServeUnderAttackTest, OneAddressHoldsAtMostItsConnectionsTheOthersAreServed) {
  tools::ServeLimits limits;
  limits.maxClientConnections = 4;
  limits.maxConnections = 6;
  Serve s(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>("127.0.0.2", s.port));
    ASSERT_TRUE(held.back()->Send("GET /funnel HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(held.back()->ReadAnswer(5000), 200);  // kept open
  }
  RawClient fifth("127.0.0.2", s.port);
  std::string body;
  EXPECT_EQ(fifth.ReadAnswer(2000, &body), 503);
  EXPECT_EQ(body, "this client (127.0.0.2) holds 4 connections, the limit for one address\n");
  // Other addresses are served: the version query and the funnel, on connections kept
  // open (a closed one would hold its place until the server notices, which a busy
  // machine can delay past the next connection).
  RawClient other("127.0.0.4", s.port), another("127.0.0.5", s.port);
  ASSERT_TRUE(other.Send("GET " + VersionTarget() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.ReadAnswer(5000, &body), 200) << "another address is served";
  EXPECT_EQ(platform::InflateZlib(body, 4096, 1 << 20).rfind(R"({"code":1000,)", 0), 0u);
  ASSERT_TRUE(another.Send("GET /funnel HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(another.ReadAnswer(5000), 200);
  RawClient full("127.0.0.6", s.port);
  EXPECT_EQ(full.ReadAnswer(2000, &body), 503);
  EXPECT_EQ(body, "the server holds 6 connections, its limit\n");
  held.clear();  // closed: the address may connect again
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RawClient again("127.0.0.2", s.port);
  ASSERT_TRUE(again.Send("GET /funnel HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(again.ReadAnswer(5000), 200);
}

// A connection cut at its deadline or refused for its address is one line of the log.
TEST(ServeUnderAttackTest, CutAndRefusedConnectionsAreOneLineOfTheLogEach) {
  platform::testing::TempDir logDir;
  const std::string logFile = (logDir.path() / "serve.err").string();
  std::fflush(stderr);
  const int savedStderr = ::dup(2);
  FILE* log = std::fopen(logFile.c_str(), "w");
  ASSERT_NE(log, nullptr);
  ::dup2(::fileno(log), 2);
  {
    tools::ServeLimits limits;
    limits.headTimeoutMs = 300;
    limits.maxClientConnections = 1;
    Serve s(limits);
    s.server->Stop();
    s.options.quiet = false;
    s.server = std::make_unique<tools::DevServer>(s.options);
    s.port = s.server->Start();
    RawClient slow("127.0.0.2", s.port);
    ASSERT_TRUE(slow.Send("GET /fun"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient second("127.0.0.2", s.port);
    EXPECT_EQ(second.ReadAnswer(2000), 503);
    EXPECT_TRUE(slow.ClosedWithin(2000));
    s.server->Stop();
  }
  std::fflush(stderr);
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  std::fclose(log);
  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "hotlaunch serve: connection from 127.0.0.2 refused (503): this client (127.0.0.2) "
            "holds 1 connections, the limit for one address\n"
            "hotlaunch serve: connection from 127.0.0.2 closed: its request did not arrive "
            "within 0.3 s\n");
}

using testsupport::GetFrom;
using testsupport::NginxFront;

TEST(ServeBehindNginxTest, TheExampleConfigurationServesBuffersAndLimits) {
  tools::ServeLimits limits;
  limits.maxClientConnections = 128;  // as the example tells
  Serve s(limits);
  NginxFront nginx({s.port}, s.dir.path() / "content");

  std::string body;
  EXPECT_EQ(GetFrom("127.0.0.1", nginx.port(), VersionTarget(), &body), 200);
  EXPECT_EQ(platform::InflateZlib(body, 4096, 1 << 20).rfind(R"({"code":1000,)", 0), 0u);
  EXPECT_EQ(GetFrom("127.0.0.1", nginx.port(), ReportTarget("through-nginx"), &body), 200);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(GetFrom("127.0.0.1", nginx.port(), "/StreamingAssets/a.txt", &body), 200);
  EXPECT_EQ(body, "static bytes");
  EXPECT_EQ(GetFrom("127.0.0.1", nginx.port(), "/funnel"), 200);
  EXPECT_EQ(GetFrom("127.0.0.2", nginx.port(), "/funnel"), 403) << "the studio's page only";
  EXPECT_EQ(GetFrom("127.0.0.1", nginx.port(), "/anything/else"), 404);
  {
    RawClient big("127.0.0.2", nginx.port());
    int status = 0;
    const size_t sent = SendHuge(
        big,
        "GET " + ReportTarget("big") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1610612736\r\n\r\n",
        false, status);
    EXPECT_EQ(status, 413);
    EXPECT_LT(sent, size_t{64} << 20);
  }

  // Drip and flood through nginx: the drips wait in nginx, the flood meets its rate.
  constexpr int kAttackers = 64;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(4000);
  std::atomic<int> stored{0}, limited{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.emplace_back([&] {
      RawClient c("127.0.0.3", nginx.port());
      if (!c.Send("GET /funnel HTTP/1.1\r\nHost: x\r\nX-Drip: ")) return;
      while (Clock::now() < end && !c.Readable(500) && c.Send("a")) {
      }
    });
    attackers.emplace_back([&, i] {
      int sent = 0;
      while (Clock::now() < end) {
        RawClient c("127.0.0.2", nginx.port());
        while (c.ok() && Clock::now() < end) {
          const std::string target =
              ReportTarget("nginx-flood-" + std::to_string(i) + "-" + std::to_string(sent++));
          if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
          const int status = c.ReadAnswer(5000);
          if (status == 200) ++stored;
          if (status == 429) ++limited;
          if (status != 200 && status != 429) break;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Figures query;
  int unanswered = 0;
  while (Clock::now() < end - std::chrono::milliseconds(200)) {
    bool answered = false;
    const Clock::time_point asked = Clock::now();
    std::string reply;
    answered = GetFrom("127.0.0.1", nginx.port(), VersionTarget(), &reply) == 200;
    query.ms.push_back(MsSince(asked));
    if (!answered) ++unanswered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::thread& t : attackers) t.join();
  const double seconds = MsSince(start) / 1000;
  std::printf(
      "through nginx, under %d dripping and %d flooding connections: version query median %.1f "
      "ms, max %.1f ms; reports stored %d, answered 429 by the address's limits %d\n",
      kAttackers, kAttackers, query.Median(), query.Max(), stored.load(), limited.load());
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(query.Max(), 1000.0) << "a generous bound: the figure above is what counts";
  EXPECT_GT(limited.load(), 0);
  // One address: its burst and its rate of 5 a second, and a little for timing.
  EXPECT_LE(stored.load(), 20 + static_cast<int>(5 * seconds) + 5);
  EXPECT_EQ(s.Devices(10000), stored.load() + 1) << "each stored report is a row, no more";
}

}  // namespace
}  // namespace hotlaunch
