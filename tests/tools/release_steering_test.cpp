// Staged rollouts end to end through the binaries: publish --release, serve answering from
// the release table, the release commands, devices simulated by their version queries and
// the real launcher for failed starts, the halt rule and a signed rollback; on SQLite and on
// PostgreSQL.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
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

constexpr const char* kPhpKey = "steer-php-7a";
constexpr const char* kReportKey = "steer-report-3e";

struct Studio {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  std::string db;
  std::unique_ptr<testsupport::BackgroundProcess> serve;
  int port = 0;
  std::string base;

  explicit Studio(Store store) : db(testsupport::NewTelemetryDatabase(store, root)) {
    testsupport::SetUpSampleStudio(root, kPhpKey, kReportKey);
  }
  ~Studio() {
    if (serve) serve->Stop();
  }
  testsupport::ProcessResult Publish(int gameVersion, const std::string& extra,
                                     bool broken = false) {
    return testsupport::PublishSample(binary, root, gameVersion, extra, broken);
  }
  void Serve() {
    fs::create_directories(root / "content/releases");
    serve = std::make_unique<testsupport::BackgroundProcess>(
        binary + " serve --quiet --port 0 --port-file " + ShellQuote((root / "port").string()) +
            " --config " + ShellQuote((root / "keys.json").string()) + " --content " +
            ShellQuote((root / "content").string()) + " --db " + ShellQuote(db),
        (root / "serve.out").string(), (root / "serve.err").string());
    std::string text = testsupport::WaitForFile((root / "port").string(), 30);
    ASSERT_FALSE(text.empty()) << Read(root / "serve.err");
    port = std::stoi(text);
    base = "http://127.0.0.1:" + std::to_string(port) + "/";
  }
  // A release command; its changes reach the server within its table check.
  testsupport::ProcessResult Release(const std::string& args) {
    return testsupport::ReleaseCommand(binary, db, root, args);
  }
  // The resource address serve answers a device's version query with.
  std::string Query(const std::string& device, const std::string& channel = "pc",
                    const std::string& appVer = "1.0.0") {
    const std::string target = testsupport::SignedVersionTarget(kPhpKey, device, channel, appVer);
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get(target);
    if (!res || res->status != 200) return "no answer";
    const std::string url = testsupport::ResUrlOfReply(res->body);
    return url.empty() ? "no resUrl" : url;
  }
  // A signed report of `step`, as the launcher sends it.
  void Report(int64_t step, const std::string& device, const std::string& channel = "pc") {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get(testsupport::SignedReportTarget(kReportKey, step, device, channel));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Stops serve: it ends by SIGTERM with exit code 0 (under the sanitizers, also with
  // nothing leaked).
  void ExpectCleanStop() { EXPECT_EQ(serve->Stop(), 0) << Read(root / "serve.err"); }
  std::string ReleaseUrl(const std::string& id) const { return base + "releases/" + id + "/"; }
  std::string Version(const std::string& id) const {
    return Read(root / "content/releases" / id / "StreamingAssets/updatever.txt").substr(0, 32);
  }
};

std::string Device(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "device-%03d", i);
  return text;
}

class ReleaseSteeringTest : public ::testing::TestWithParam<Store> {};

TEST_P(ReleaseSteeringTest, ACandidateReachesItsShareOfDevicesAndTheSameDevicesKeepIt) {
  Studio s(GetParam());
  for (int r = 1; r <= 3; ++r) {
    auto run = s.Publish(r, "--release r" + std::to_string(r));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  s.Serve();
  // Before any track the version file's own answer: the content root.
  EXPECT_EQ(s.Query(Device(0)), s.base);

  auto promote = s.Release("promote r1 --to '*'");
  ASSERT_EQ(promote.exitCode, 0) << promote.err;
  EXPECT_NE(
      promote.out.find("release r1 (version " + s.Version("r1") + ") joins the release table"),
      std::string::npos)
      << promote.out;
  EXPECT_NE(promote.out.find("channel *: current r1 (was: current none)"), std::string::npos)
      << promote.out;
  auto rollout = s.Release("rollout r2 --percent 20");
  ASSERT_EQ(rollout.exitCode, 0) << rollout.err;
  EXPECT_NE(rollout.out.find("channel *: current r1, candidate r2 at 20.0% (was: current r1)"),
            std::string::npos)
      << rollout.out;

  std::set<std::string> at20, at50;
  for (int i = 0; i < 200; ++i) {
    const std::string url = s.Query(Device(i));
    if (url == s.ReleaseUrl("r2"))
      at20.insert(Device(i));
    else
      EXPECT_EQ(url, s.ReleaseUrl("r1")) << Device(i);
    // The bucket is the device's and the candidate's alone.
    EXPECT_EQ(url == s.ReleaseUrl("r2"), tools::Bucket(Device(i), "r2") < 2000) << Device(i);
  }
  EXPECT_GE(at20.size(), 25u);
  EXPECT_LE(at20.size(), 55u);
  // The tree it points at is the release's own, served beside the single tree.
  httplib::Client client("127.0.0.1", s.port);
  auto version = client.Get("/releases/r2/StreamingAssets/updatever.txt");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body.substr(0, 32), s.Version("r2"));

  ASSERT_EQ(s.Release("rollout r2 --percent 50").exitCode, 0);
  for (int i = 0; i < 200; ++i)
    if (s.Query(Device(i)) == s.ReleaseUrl("r2")) at50.insert(Device(i));
  EXPECT_GE(at50.size(), 80u);
  EXPECT_LE(at50.size(), 120u);
  for (const std::string& d : at20) EXPECT_TRUE(at50.count(d)) << d << " lost the candidate";

  // A channel of its own and an app version range: other devices keep the "*" track.
  ASSERT_EQ(s.Release("promote r3 --to beta").exitCode, 0);
  ASSERT_EQ(s.Release("promote r1 --to pc --app-versions 0.1..0.9").exitCode, 0);
  EXPECT_EQ(s.Query(Device(7), "beta"), s.ReleaseUrl("r3"));
  EXPECT_EQ(s.Query(Device(7), "pc", "0.5"), s.ReleaseUrl("r1"));
  auto overlap = s.Release("promote r2 --to pc --app-versions 0.9..2");
  EXPECT_EQ(overlap.exitCode, 2);
  EXPECT_NE(overlap.err.find("overlaps channel pc (app versions 0.1..0.9)"), std::string::npos)
      << overlap.err;

  auto list = s.Release("list --json");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  platform::JsonValue table = platform::ParseJson(list.out);
  ASSERT_TRUE(table.Find("tracks") && table.Find("releases")) << list.out;
  int64_t answered = 0;
  for (const platform::JsonValue& r : table.Find("releases")->AsArray())
    if (r.Find("id")->AsString() == "r2") {
      ASSERT_TRUE(r.Find("devices")->Find("answered")->GetInt64(answered));
    }
  EXPECT_EQ(answered, static_cast<int64_t>(at50.size())) << list.out;

  // Promoted, every device gets it; rolled back, every device is back on the first.
  ASSERT_EQ(s.Release("promote r2 --to '*'").exitCode, 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.Query(Device(i)), s.ReleaseUrl("r2"));
  auto back = s.Release("rollback '*' --to r1 --json");
  ASSERT_EQ(back.exitCode, 0) << back.err;
  platform::JsonValue changed = platform::ParseJson(back.out);
  EXPECT_EQ(changed.Find("command")->AsString(), "rollback");
  EXPECT_EQ(changed.Find("tracks")->AsArray()[0].Find("after")->Find("current")->AsString(), "r1");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.Query(Device(i)), s.ReleaseUrl("r1"));

  for (const char* refused : {"rollout r9 --percent 5", "halt r3", "rollout r2 --percent 101"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(s.Release(refused).exitCode, 2);
  }
  s.ExpectCleanStop();
}

// A command works its change out from the table it read and writes it under the table's
// lock: when the table changed meanwhile (serve's halt rule, here held by the test in a
// transaction of its own that halts the candidate), it changes nothing, and a halted
// release is never promoted.
TEST_P(ReleaseSteeringTest, ACommandNeverUndoesAHaltThatCameWhileItRan) {
  Studio s(GetParam());
  ASSERT_EQ(s.Publish(1, "--release r1").exitCode, 0);
  ASSERT_EQ(s.Publish(2, "--release r2").exitCode, 0);
  ASSERT_EQ(s.Release("promote r1 --to '*'").exitCode, 0);
  ASSERT_EQ(s.Release("rollout r2 --percent 20").exitCode, 0);
  auto halter = tools::OpenDatabase(s.db, false);
  // As serve's halt rule does: the epoch's row first, then the share and the mark.
  halter->Script(halter->dialect() == tools::SqlConnection::Dialect::Sqlite ? "BEGIN IMMEDIATE"
                                                                            : "BEGIN");
  halter->Query("UPDATE meta SET value = value + 1 WHERE key = 'epoch'");
  testsupport::BackgroundProcess promote(
      s.binary + " release promote r2 --to '*' --db " + ShellQuote(s.db) + " --content " +
          ShellQuote((s.root / "content").string()),
      (s.root / "promote.out").string(), (s.root / "promote.err").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  halter->Query("UPDATE tracks SET share_bp = 0 WHERE candidate_id = 'r2'");
  halter->Query("UPDATE releases SET halted_at = 1700000000, halt_reason = 'test' WHERE id = 'r2'");
  halter->Script("COMMIT");
  EXPECT_EQ(promote.Wait(30), 2) << Read(s.root / "promote.err");
  const std::string why = Read(s.root / "promote.err");
  EXPECT_TRUE(why.find("the release table changed while this command ran") != std::string::npos ||
              why.find("release r2 was halted") != std::string::npos)
      << why;
  const tools::ReleaseTable table = tools::ReadReleaseTable(*tools::OpenDatabase(s.db, true));
  ASSERT_EQ(table.tracks.size(), 1u);
  EXPECT_EQ(table.tracks[0].current, "r1");
  EXPECT_EQ(table.tracks[0].shareBasisPoints, 0);
  EXPECT_GT(table.FindRelease("r2")->haltedAt, 0);
}

// The sample game's build records and configuration, pointed at the studio's server.
void WriteDevice(const Studio& s, const fs::path& device, const std::string& releaseKeys = "") {
  Write(device / "res/GameVersion.json",
        R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1,"ProductID":"sample"})");
  Write(device / "res/config.json",
        R"({"game_code":"steer","center3":")" + s.base + R"(","reportURL":")" + s.base +
            R"(report",)" + R"("url":{"phpKey":")" + kPhpKey + R"(","reportKey":")" + kReportKey +
            "\"}" + (releaseKeys.empty() ? "" : ",\"releaseKeys\":[\"" + releaseKeys + "\"]") +
            "}");
}

testsupport::ProcessResult Launch(const Studio& s, const fs::path& device,
                                  const std::string& extra = "--frames 150") {
  return RunCommand(s.binary + " run --fps 60 --data " + ShellQuote((device / "data").string()) +
                    " --resources " + ShellQuote((device / "res").string()) + " " + extra);
}

TEST_P(ReleaseSteeringTest, ACandidateWhoseGameFailsToStartIsHaltedByTheRule) {
  Studio s(GetParam());
  ASSERT_EQ(s.Publish(1, "--release r1").exitCode, 0);
  ASSERT_EQ(s.Publish(2, "--release r2", true).exitCode, 0);
  s.Serve();
  ASSERT_EQ(s.Release("promote r1 --to '*'").exitCode, 0);
  const fs::path phone = s.root / "phone";
  WriteDevice(s, phone);
  auto first = Launch(s, phone);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_NE(first.err.find("Sample game v1"), std::string::npos) << first.err;

  // This machine's launcher is one device: the share is set so that it falls in the
  // candidate's bucket and the simulated devices above it do not.
  std::string id;
  {
    auto db = tools::OpenDatabase(s.db, true);
    auto rows = db->Query("SELECT device_id FROM devices");
    ASSERT_EQ(rows.size(), 1u);
    id = rows[0].Text(0);
  }
  const int64_t bucket = tools::Bucket(id, "r2");
  const double percent = static_cast<double>(bucket + 1) / 100.0;
  // Two devices that took it must have failed before the rule halts it.
  auto rollout = s.Release("rollout r2 --percent " + std::to_string(percent) +
                           " --halt-if-rollback-share 50 --halt-min-devices 2");
  ASSERT_EQ(rollout.exitCode, 0) << rollout.err;
  std::vector<std::string> outside;
  std::string inside;
  for (int i = 0; (outside.size() < 20 || inside.empty()) && i < 400000; ++i) {
    const int64_t b = tools::Bucket(Device(i), "r2");
    if (b > bucket && outside.size() < 20) outside.push_back(Device(i));
    if (b <= bucket && inside.empty()) inside = Device(i);
  }
  ASSERT_FALSE(inside.empty());
  for (const std::string& d : outside) EXPECT_EQ(s.Query(d), s.ReleaseUrl("r1")) << d;

  // The launcher fails twice on the candidate and rolls back by itself.
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    auto bad = Launch(s, phone, "--frames 900");
    EXPECT_EQ(bad.exitCode, 3) << bad.err;
    EXPECT_NE(bad.err.find("this release is broken"), std::string::npos) << bad.err;
  }
  auto back = Launch(s, phone);
  EXPECT_EQ(back.exitCode, 0) << back.err;
  EXPECT_NE(back.err.find("rolling back"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("Sample game v1"), std::string::npos) << back.err;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last reports
  auto waiting = s.Release("list");
  EXPECT_NE(waiting.out.find("-\n"), std::string::npos) << "halted too early:\n" << waiting.out;
  EXPECT_EQ(s.Query(id), s.ReleaseUrl("r2"));

  // A second device takes it and its start fails: two of two, and the rule halts it.
  EXPECT_EQ(s.Query(inside), s.ReleaseUrl("r2"));
  for (int64_t step : {10000, 20000, 20100, 20200, 20300, 10000}) s.Report(step, inside);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(tools::TelemetryStore::kTableCheckMs + 100));

  auto list = s.Release("list");
  EXPECT_NE(list.out.find("2 of 2 devices that took it rolled back or failed to start"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("r2                    0.0%"), std::string::npos) << list.out;
  // Nobody gets it now, the devices that took it included.
  for (const std::string& d : outside) EXPECT_EQ(s.Query(d), s.ReleaseUrl("r1")) << d;
  EXPECT_EQ(s.Query(id), s.ReleaseUrl("r1"));
  EXPECT_EQ(s.Query(inside), s.ReleaseUrl("r1"));
  auto after = Launch(s, phone);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_NE(after.err.find("Sample game v1"), std::string::npos) << after.err;

  // One line in serve's log, the reason on the funnel page, the failures in the report.
  EXPECT_EQ(testsupport::Occurrences(Read(s.root / "serve.err"), "release r2 halted: "), 1u)
      << Read(s.root / "serve.err");
  httplib::Client client("127.0.0.1", s.port);
  auto page = client.Get("/funnel");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("release r2 was halted at "), std::string::npos) << page->body;
  auto report =
      RunCommand(s.binary + " serve --report --json --release r2 --db " + ShellQuote(s.db));
  ASSERT_EQ(report.exitCode, 0) << report.err;
  platform::JsonValue json = platform::ParseJson(report.out);
  int64_t failed = 0, rolledBack = 0;
  for (const platform::JsonValue& r : json.Find("releases")->AsArray()) {
    ASSERT_EQ(r.Find("release")->AsString(), "r2");
    r.Find("failedStarts")->Find("devices")->GetInt64(failed);
    r.Find("rollbacks")->Find("devices")->GetInt64(rolledBack);
  }
  EXPECT_EQ(failed, 2) << report.out;
  EXPECT_EQ(rolledBack, 1) << report.out;
  s.ExpectCleanStop();
}

// The one-line form of a public key file, as the configuration holds it.
std::string KeyLine(const fs::path& pem) {
  std::string line;
  std::istringstream in(Read(pem));
  for (std::string part; std::getline(in, part);)
    if (part.rfind("-----", 0) != 0) line += part;
  return line;
}

TEST_P(ReleaseSteeringTest, RollbackOfASignedChannelReSignsTheEarlierReleaseUnderAHigherSerial) {
  Studio s(GetParam());
  ASSERT_EQ(
      RunCommand(s.binary + " keygen --out " + ShellQuote((s.root / "keys").string())).exitCode, 0);
  const std::string key = ShellQuote((s.root / "keys/release-private.pem").string());
  for (int r = 1; r <= 2; ++r) {
    auto run =
        s.Publish(r, "--release r" + std::to_string(r) + " --product sample --sign-key " + key);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  s.Serve();
  const fs::path phone = s.root / "phone";
  WriteDevice(s, phone, KeyLine(s.root / "keys/release-public.pem"));
  ASSERT_EQ(s.Release("promote r1 --to '*'").exitCode, 0);
  auto one = Launch(s, phone);
  ASSERT_NE(one.err.find("Sample game v1"), std::string::npos) << one.err;
  ASSERT_EQ(s.Release("promote r2 --to '*'").exitCode, 0);
  auto two = Launch(s, phone);
  ASSERT_NE(two.err.find("Sample game v2"), std::string::npos) << two.err;

  auto unsigned_ = s.Release("rollback '*' --to r1");
  EXPECT_EQ(unsigned_.exitCode, 2);
  EXPECT_NE(unsigned_.err.find("give --sign-key to re-sign it"), std::string::npos)
      << unsigned_.err;
  EXPECT_EQ(s.Query(Device(1)), s.ReleaseUrl("r2")) << "a refused rollback changes nothing";

  auto back = s.Release("rollback '*' --to r1 --sign-key " + key);
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_NE(back.out.find("release r1 is re-signed as r1-s3 (serial 3"), std::string::npos)
      << back.out;
  EXPECT_EQ(s.Query(Device(1)), s.ReleaseUrl("r1-s3"));
  EXPECT_EQ(s.Version("r1-s3"), s.Version("r1"));
  auto again = Launch(s, phone);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err.find("release check failed"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("Sample game v1"), std::string::npos) << again.err;
  s.ExpectCleanStop();
}

HOTLAUNCH_ON_BOTH_STORES(ReleaseSteeringTest);

}  // namespace
}  // namespace hotlaunch
