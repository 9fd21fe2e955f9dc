// Several `hotlaunch serve` processes behind nginx (the configuration of examples/nginx)
// on one PostgreSQL database, through the binaries: the reports of clients spread over the
// processes all land in the one database, every process answers from the one release table
// and follows its changes, the halt rule halts a candidate once for all of them, and a real
// launcher runs through nginx. Each simulated device has a loopback address of its own, as
// devices on the network would, so the example's limits per address stay as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/nginx.h"
#include "support/nginx_front.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/sample_releases.h"
#include "support/signed_requests.h"
#include "support/stores.h"
#include "support/text_checks.h"
#include "support/text_files.h"
#include "tools/hotlaunch/release_table.h"
#include "tools/hotlaunch/telemetry_store.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Store;
using testsupport::Write;

constexpr const char* kPhpKey = "fleet-php-51";
constexpr const char* kReportKey = "fleet-report-c4";
constexpr int kServes = 3;
const std::vector<int64_t> kLaunch = {10000, 20000, 20100, 20200, 20300, 20400};

struct Fleet {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  std::string db;
  int nginxPort = testsupport::FreeLoopbackPort();
  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> serves;
  std::vector<int> ports;
  std::unique_ptr<testsupport::NginxFront> nginx;

  Fleet() : db(testsupport::NewTelemetryDatabase(Store::Postgres, root)) {
    testsupport::SetUpSampleStudio(root, kPhpKey, kReportKey);
    // The address devices fetch their content from: nginx's, as the example tells.
    Write(root / "version.json", R"({"resUrl":")" + Base() + "\"}");
  }
  ~Fleet() {
    nginx.reset();
    for (auto& serve : serves) serve->Stop();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(nginxPort) + "/"; }
  std::string ReleaseUrl(const std::string& id) const { return Base() + "releases/" + id + "/"; }
  std::string Version(const std::string& id) const {
    return Read(root / "content/releases" / id / "StreamingAssets/updatever.txt").substr(0, 32);
  }

  void Publish(int gameVersion, const std::string& id, bool broken = false) {
    auto run = testsupport::PublishSample(binary, root, gameVersion, "--release " + id, broken);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // The serve processes, started together on the one database (the first start creates
  // its tables), then nginx in front of them. Each logs its requests.
  void Start() {
    for (int i = 0; i < kServes; ++i) {
      const std::string n = std::to_string(i);
      serves.push_back(std::make_unique<testsupport::BackgroundProcess>(
          binary + " serve --port 0 --port-file " + ShellQuote((root / ("port" + n)).string()) +
              " --config " + ShellQuote((root / "keys.json").string()) + " --version-file " +
              ShellQuote((root / "version.json").string()) + " --db " + ShellQuote(db) +
              " --max-client-connections 128",
          (root / ("serve" + n + ".out")).string(), (root / ("serve" + n + ".err")).string()));
    }
    for (int i = 0; i < kServes; ++i) {
      const std::string text =
          testsupport::WaitForFile((root / ("port" + std::to_string(i))).string(), 30);
      ASSERT_FALSE(text.empty()) << Log(i);
      ports.push_back(std::stoi(text));
    }
    nginx = std::make_unique<testsupport::NginxFront>(ports, root / "content", 2, nginxPort);
  }
  std::string Log(int i) const { return Read(root / ("serve" + std::to_string(i) + ".err")); }
  // Stops nginx and the servers: each ends by SIGTERM with exit code 0 (under the
  // sanitizers, also with nothing leaked).
  void ExpectCleanStops() {
    nginx.reset();
    for (int i = 0; i < kServes; ++i) EXPECT_EQ(serves[i]->Stop(), 0) << Log(i);
  }

  // A release command; its change reaches every server within its table check.
  testsupport::ProcessResult Release(const std::string& args) {
    return testsupport::ReleaseCommand(binary, db, root, args);
  }
};

std::string Device(int i) {
  return "fleet-device-" + std::to_string(i);
}
// The device's own address: 127.0.1.1, 127.0.1.2, …
std::string AddressOf(int i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// The resource address a version query from `from` to `port` is answered with.
std::string Query(const std::string& from, int port, const std::string& device) {
  std::string body;
  const int status = testsupport::GetFrom(from.c_str(), port,
                                          testsupport::SignedVersionTarget(kPhpKey, device), &body);
  return status == 200 ? testsupport::ResUrlOfReply(body) : "status " + std::to_string(status);
}

// A device's reports of `steps` on one kept-open connection through nginx; the statuses.
std::vector<int> SendReports(const std::string& from, int port, const std::string& device,
                             const std::vector<int64_t>& steps) {
  testsupport::RawClient client(from.c_str(), port);
  std::vector<int> statuses;
  for (int64_t step : steps) {
    client.Send("GET " + testsupport::SignedReportTarget(kReportKey, step, device) +
                " HTTP/1.1\r\nHost: x\r\n\r\n");
    statuses.push_back(client.ReadAnswer(5000));
  }
  return statuses;
}

int64_t Count(const std::string& db, const std::string& sql) {
  return tools::OpenDatabase(db, true)->Query(sql)[0].Int(0);
}

class ServeFleetTest : public ::testing::TestWithParam<Store> {};

TEST_P(ServeFleetTest, ReportsSpreadOverTheServersLandInOneDatabaseAndEachFollowsTheTable) {
  Fleet f;
  f.Publish(1, "r1");
  f.Publish(2, "r2");
  f.Start();
  ASSERT_EQ(f.Release("promote r1 --to '*'").exitCode, 0);
  auto rollout = f.Release("rollout r2 --percent 30");
  ASSERT_EQ(rollout.exitCode, 0) << rollout.err;

  constexpr int kDevices = 90;
  std::set<std::string> onR2;
  for (int i = 0; i < kDevices; ++i) {
    const bool r2 = tools::Bucket(Device(i), "r2") < 3000;
    EXPECT_EQ(Query(AddressOf(i), f.nginx->port(), Device(i)), f.ReleaseUrl(r2 ? "r2" : "r1"))
        << Device(i);
    if (r2) onR2.insert(Device(i));
  }
  ASSERT_GT(onR2.size(), 10u);
  // Each server records its answers in the background; the launcher's reports follow its
  // version query after the update pass, long after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(SendReports(AddressOf(i), f.nginx->port(), Device(i), kLaunch),
              std::vector<int>(kLaunch.size(), 200))
        << Device(i);

  // Every report is one row of the one database, counted for the release its device was
  // answered, whichever server answered the query and whichever stored the report.
  const int64_t reports = kDevices * static_cast<int64_t>(kLaunch.size());
  EXPECT_EQ(Count(f.db, "SELECT COUNT(*) FROM events"), reports);
  EXPECT_EQ(Count(f.db, "SELECT COUNT(DISTINCT device_id) FROM events"), kDevices);
  EXPECT_EQ(Count(f.db, "SELECT COUNT(*) FROM events WHERE release_id = 'r2'"),
            static_cast<int64_t>(onR2.size() * kLaunch.size()));
  size_t stored = 0;
  for (int i = 0; i < kServes; ++i) {
    const size_t mine = testsupport::Occurrences(f.Log(i), "GET /report/log 200");
    EXPECT_GT(mine, static_cast<size_t>(reports / kServes / 2)) << "server " << i << " took few";
    EXPECT_GT(testsupport::Occurrences(f.Log(i), "/client/getVersion 200"), 0u) << i;
    stored += mine;
  }
  EXPECT_EQ(stored, static_cast<size_t>(reports));
  auto list = f.Release("list --json");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const platform::JsonValue table = platform::ParseJson(list.out);
  for (const platform::JsonValue& r : table.Find("releases")->AsArray()) {
    SCOPED_TRACE(r.Find("id")->AsString());
    const size_t want = r.Find("id")->AsString() == "r2" ? onR2.size() : kDevices - onR2.size();
    int64_t answered = 0, took = 0, started = 0;
    r.Find("devices")->Find("answered")->GetInt64(answered);
    r.Find("devices")->Find("took")->GetInt64(took);
    r.Find("devices")->Find("started")->GetInt64(started);
    EXPECT_EQ(answered, static_cast<int64_t>(want));
    EXPECT_EQ(took, static_cast<int64_t>(want));
    EXPECT_EQ(started, static_cast<int64_t>(want));
  }

  // A change of the table reaches every server: asked directly, each answers it.
  ASSERT_EQ(f.Release("promote r2 --to '*'").exitCode, 0);
  for (int i = 0; i < kServes; ++i)
    EXPECT_EQ(Query("127.0.0.1", f.ports[i], "late-device"), f.ReleaseUrl("r2")) << "server " << i;
  std::string version;
  ASSERT_EQ(testsupport::GetFrom("127.0.0.1", f.nginx->port(),
                                 "/releases/r2/StreamingAssets/updatever.txt", &version),
            200);
  EXPECT_EQ(version.substr(0, 32), f.Version("r2")) << "nginx serves the release folders";
  ASSERT_EQ(f.Release("rollback '*' --to r1").exitCode, 0);
  for (int i = 0; i < kServes; ++i)
    EXPECT_EQ(Query("127.0.0.1", f.ports[i], *onR2.begin()), f.ReleaseUrl("r1")) << "server " << i;
  for (int i = 0; i < kServes; ++i)
    EXPECT_EQ(f.Log(i).find("cannot"), std::string::npos) << f.Log(i);
  f.ExpectCleanStops();
}

TEST_P(ServeFleetTest, TheHaltRuleHaltsOnceForEveryServerAndALauncherRunsThroughNginx) {
  Fleet f;
  f.Publish(1, "r1");
  f.Publish(2, "r2", true);
  f.Start();
  ASSERT_EQ(f.Release("promote r1 --to '*'").exitCode, 0);

  // A real launcher: version query, content and reports through nginx.
  const fs::path phone = f.root / "phone";
  Write(phone / "res/GameVersion.json",
        R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1,"ProductID":"sample"})");
  Write(phone / "res/config.json",
        R"({"game_code":"fleet","center3":")" + f.Base() + R"(","reportURL":")" + f.Base() +
            R"(report","url":{"phpKey":")" + kPhpKey + R"(","reportKey":")" + kReportKey + "\"}}");
  auto launch = RunCommand(f.binary + " run --fps 60 --frames 150 --data " +
                           ShellQuote((phone / "data").string()) + " --resources " +
                           ShellQuote((phone / "res").string()));
  ASSERT_EQ(launch.exitCode, 0) << launch.err;
  EXPECT_NE(launch.err.find("Sample game v1"), std::string::npos) << launch.err;

  auto rollout =
      f.Release("rollout r2 --percent 100 --halt-if-rollback-share 50 --halt-min-devices 6");
  ASSERT_EQ(rollout.exitCode, 0) << rollout.err;
  // Devices take the candidate and fail to start it, their reports spread over the servers.
  constexpr int kDevices = 10;
  for (int i = 0; i < kDevices; ++i)
    ASSERT_EQ(Query(AddressOf(i), f.nginx->port(), Device(i)), f.ReleaseUrl("r2")) << Device(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < kDevices; ++i)
    SendReports(AddressOf(i), f.nginx->port(), Device(i),
                {10000, 20000, 20100, 20200, 20300, 10000});
  std::this_thread::sleep_for(
      std::chrono::milliseconds(tools::TelemetryStore::kTableCheckMs + 200));

  std::string logs;
  for (int i = 0; i < kServes; ++i) logs += f.Log(i);
  EXPECT_EQ(testsupport::Occurrences(logs, "release r2 halted: "), 1u) << logs;
  for (int i = 0; i < kServes; ++i)
    EXPECT_EQ(Query("127.0.0.1", f.ports[i], Device(0)), f.ReleaseUrl("r1")) << "server " << i;
  auto list = f.Release("list");
  EXPECT_NE(list.out.find("devices that took it rolled back or failed to start"), std::string::npos)
      << list.out;
  auto again = RunCommand(f.binary + " run --fps 60 --frames 150 --data " +
                          ShellQuote((phone / "data").string()) + " --resources " +
                          ShellQuote((phone / "res").string()));
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.err.find("Sample game v1"), std::string::npos) << again.err;
  f.ExpectCleanStops();
}

// The fleet shares one PostgreSQL database: there is no SQLite half.
INSTANTIATE_TEST_SUITE_P(Store, ServeFleetTest, ::testing::Values(Store::Postgres),
                         testsupport::StoreName);

}  // namespace
}  // namespace hotlaunch
