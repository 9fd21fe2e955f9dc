// Load on the version server and the telemetry endpoint of `hotlaunch serve`. Simulated
// devices, each a version query (answered from a release table: a current release and a
// candidate at 20 %) and a launch's six reports on one connection from a loopback address
// of its own, against one serve on SQLite, one serve on PostgreSQL, and three serve
// processes behind nginx (examples/nginx, its limits per address as they are) on one
// PostgreSQL database; beside them the peer, the same nginx answering a small static file
// seven times per device the same way. Both databases flush their commits to the disk.
//
// Bounded in count and time (a set number of devices per run, a time cap), loopback only.
// The contenders run in turn, run after run; per contender: requests a second, latency p50
// and p99 (medians of the runs, with their ranges), and the inventory of the reports: sent,
// accepted (200), refused (by status), unanswered, and of the accepted ones the rows the
// database holds: lost (accepted, no row) and extra (a row no acceptance stands for).
//
//   serve_load_bench [--devices N] [--clients C] [--runs R] [--seconds S]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/nginx.h"  // FreeLoopbackPort
#include "support/nginx_front.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/signed_requests.h"
#include "support/text_files.h"
#include "tools/hotlaunch/telemetry_store.h"

namespace hotlaunch::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ShellQuote;

constexpr const char* kPhpKey = "load-php-1f";
constexpr const char* kReportKey = "load-report-8d";
constexpr int kFleet = 3;
const std::vector<int64_t> kLaunch = {10000, 20000, 20100, 20200, 20300, 20400};

struct Options {
  int devices = 3000, clients = 32, runs = 5;
  double seconds = 20;
};

struct Target {
  std::string name, tag;
  int port = 0;
  std::string db;  // empty: the peer, which stores nothing
};

// One run of one contender.
struct Run {
  double seconds = 0;
  int64_t answered = 0;
  // Every answered request: the version queries (the peer: each device's first file) and
  // the reports (the peer: the other six).
  std::vector<double> queryMs, reportMs;
  int64_t queriesRefused = 0;  // version queries (the peer: any request) answered other than 200
  // Reports: sent = accepted + refused + unanswered.
  int64_t sent = 0, accepted = 0, unanswered = 0, stored = 0, lost = 0, extra = 0;
  std::map<int, int64_t> refused;  // status → reports
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// "median [min – max]"
std::string Spread(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f [%.2f – %.2f]", Median(v), Min(v), Max(v));
  return text;
}

std::string AddressOf(int run, int device) {
  return "127." + std::to_string(10 + run) + "." + std::to_string(device / 250 % 250) + "." +
         std::to_string(1 + device % 250);
}

Run Drive(const Target& c, int rep, const Options& o) {
  const std::string prefix = c.tag + "-r" + std::to_string(rep) + "-";
  std::atomic<int> next{0};
  std::mutex mutex;
  Run run;
  std::map<std::string, int64_t> accepted;  // "device step" → answers 200
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
  std::vector<std::thread> clients;
  for (int t = 0; t < o.clients; ++t)
    clients.emplace_back([&] {
      Run mine;
      std::vector<std::string> ok;
      for (int i; (i = next++) < o.devices && Clock::now() < deadline;) {
        const std::string device = prefix + std::to_string(i);
        testsupport::RawClient client(AddressOf(rep, i).c_str(), c.port);
        for (size_t r = 0; r <= kLaunch.size(); ++r) {
          const bool report = r > 0 && !c.db.empty();
          const std::string target =
              c.db.empty() ? "/releases/r1/StreamingAssets/updatever.txt?v=" + std::to_string(r)
              : report     ? testsupport::SignedReportTarget(kReportKey, kLaunch[r - 1], device)
                           : testsupport::SignedVersionTarget(kPhpKey, device);
          const Clock::time_point asked = Clock::now();
          const bool sent = client.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
          const int status = sent ? client.ReadAnswer(10000) : 0;
          if (report) ++mine.sent;
          if (status == 0) {  // the connection is gone: the device's launch ends here
            if (report) ++mine.unanswered;
            break;
          }
          ++mine.answered;
          (r == 0 ? mine.queryMs : mine.reportMs)
              .push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
          if (!report) {
            if (status != 200) ++mine.queriesRefused;
            continue;
          }
          if (status == 200)
            ok.push_back(device + " " + std::to_string(kLaunch[r - 1]));
          else
            ++mine.refused[status];
        }
      }
      std::lock_guard lock(mutex);
      run.answered += mine.answered;
      run.queryMs.insert(run.queryMs.end(), mine.queryMs.begin(), mine.queryMs.end());
      run.reportMs.insert(run.reportMs.end(), mine.reportMs.begin(), mine.reportMs.end());
      run.sent += mine.sent;
      run.unanswered += mine.unanswered;
      run.queriesRefused += mine.queriesRefused;
      for (const auto& [status, n] : mine.refused) run.refused[status] += n;
      for (const std::string& key : ok) ++accepted[key];
    });
  for (std::thread& t : clients) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& [key, n] : accepted) run.accepted += n;
  if (c.db.empty()) return run;
  // Every report answered 200 was committed before its answer: its row is there now.
  auto db = tools::OpenDatabase(c.db, true);
  std::map<std::string, int64_t> rows;
  for (const tools::SqlRow& row :
       db->Query("SELECT device_id, step_id FROM events WHERE device_id LIKE $1", {prefix + "%"}))
    ++rows[row.Text(0) + " " + row.Text(1)];
  for (const auto& [key, n] : rows) run.stored += n;
  for (const auto& [key, n] : accepted) {
    const auto found = rows.find(key);
    const int64_t have = found == rows.end() ? 0 : found->second;
    run.lost += std::max<int64_t>(0, n - have);
  }
  for (const auto& [key, n] : rows) {
    const auto found = accepted.find(key);
    run.extra += std::max<int64_t>(0, n - (found == accepted.end() ? 0 : found->second));
  }
  return run;
}

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "serve_load_bench: %s\n", what.c_str());
  std::exit(1);
}

testsupport::ProcessResult Hotlaunch(const std::string& args) {
  return testsupport::RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " " + args);
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--devices")
      o.devices = std::atoi(argv[i + 1]);
    else if (flag == "--clients")
      o.clients = std::atoi(argv[i + 1]);
    else if (flag == "--runs")
      o.runs = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      o.seconds = std::atof(argv[i + 1]);
    else
      Check(false, "unknown option " + flag);
  }
  Check(o.devices > 0 && o.devices <= 62500 && o.clients > 0 && o.runs > 0 && o.runs <= 200 &&
            o.seconds > 0,
        "--devices 1..62500, --clients, --runs 1..200 and --seconds above 0");

  platform::testing::TempDir work;
  const fs::path root = work.path();
  fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
           fs::copy_options::recursive);
  const std::string content = (root / "content").string();
  for (const char* id : {"r1", "r2"}) {
    testsupport::Write(
        root / "game/hotfix/YConfig.lua",
        std::string("GameConfig = { title = 'Sample game', version = '") + id + "' }\n");
    auto published = Hotlaunch("publish --quiet --game " + ShellQuote((root / "game").string()) +
                               " --out " + ShellQuote(content) + " --release " + id);
    Check(published.exitCode == 0, "publish: " + published.err);
  }
  testsupport::Write(root / "keys.json", std::string(R"({"url":{"phpKey":")") + kPhpKey +
                                             R"(","reportKey":")" + kReportKey + "\"}}");
  const int frontPort = testsupport::FreeLoopbackPort();
  testsupport::Write(root / "version.json",
                     R"({"resUrl":"http://127.0.0.1:)" + std::to_string(frontPort) + "/\"}");

  // A PostgreSQL server of the run's own that flushes its commits, as SQLite does.
  // (In a folder of its own: as root the server runs as nobody, who cannot enter `work`.)
  std::string pg = (fs::temp_directory_path() / "hotlaunch-pg-load-XXXXXX").string();
  Check(mkdtemp(pg.data()) != nullptr, "cannot create a folder for PostgreSQL");
  struct StopPg {
    std::string folder;
    ~StopPg() {
      testsupport::StopPostgres(folder);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } stopPg{pg};
  std::string why;
  Check(testsupport::StartPostgres(pg, why, true), "PostgreSQL: " + why);
  setenv("HOTLAUNCH_TEST_POSTGRES", pg.c_str(), 1);
  const std::string sqliteDb = (root / "telemetry.sqlite").string();
  const std::string pgDb = testsupport::NewPostgresDatabase(why);
  const std::string fleetDb = testsupport::NewPostgresDatabase(why);
  Check(!pgDb.empty() && !fleetDb.empty(), "PostgreSQL: " + why);
  for (const std::string& db : {sqliteDb, pgDb, fleetDb})
    for (const char* step : {"promote r1 --to '*'", "rollout r2 --percent 20"}) {
      auto steered = Hotlaunch(std::string("release ") + step + " --db " + ShellQuote(db) +
                               " --content " + ShellQuote(content));
      Check(steered.exitCode == 0, "release " + std::string(step) + ": " + steered.err);
    }

  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> serves;
  auto serve = [&](const std::string& db, const std::string& name) {
    const std::string portFile = (root / (name + ".port")).string();
    serves.push_back(std::make_unique<testsupport::BackgroundProcess>(
        ShellQuote(HOTLAUNCH_BINARY) + " serve --quiet --port 0 --port-file " +
            ShellQuote(portFile) + " --config " + ShellQuote((root / "keys.json").string()) +
            " --version-file " + ShellQuote((root / "version.json").string()) + " --db " +
            ShellQuote(db) + " --max-client-connections 128 --max-connections 512",
        (root / (name + ".out")).string(), (root / (name + ".err")).string()));
    const std::string port = testsupport::WaitForFile(portFile, 30);
    Check(!port.empty(), name + " did not start: " + testsupport::Read(root / (name + ".err")));
    return std::stoi(port);
  };
  std::vector<Target> contenders;
  contenders.push_back({"1 serve, SQLite", "sqlite", serve(sqliteDb, "sqlite"), sqliteDb});
  contenders.push_back({"1 serve, PostgreSQL", "pg", serve(pgDb, "pg"), pgDb});
  std::vector<int> fleetPorts;
  for (int i = 0; i < kFleet; ++i)
    fleetPorts.push_back(serve(fleetDb, "fleet" + std::to_string(i)));
  testsupport::NginxFront front(fleetPorts, content, 4, frontPort);
  // The peer: the same nginx answering a release's version file from its /releases/
  // location, seven times per device.
  contenders.insert(contenders.begin(), {"nginx, static files (peer)", "peer", front.port(), ""});
  contenders.push_back(
      {std::to_string(kFleet) + " serve behind nginx, PostgreSQL", "fleet", front.port(), fleetDb});

  std::printf(
      "serve_load_bench: %d devices per run (a version query and %zu reports each, on one "
      "connection from a loopback address of its own), %d clients at once, %d runs, at most "
      "%.0f s each\n",
      o.devices, kLaunch.size(), o.clients, o.runs, o.seconds);
  // A short warm-up of each, not counted (its rows are left out of the inventory).
  Options warm = o;
  warm.devices = std::min(o.devices, 200);
  for (const Target& c : contenders) Drive(c, 199, warm);

  std::vector<std::vector<Run>> runs(contenders.size());
  for (int rep = 0; rep < o.runs; ++rep)
    for (size_t i = 0; i < contenders.size(); ++i) {
      Run r = Drive(contenders[i], rep, o);
      std::printf(
          "  run %d %-34s %6.0f requests/s  query p50 %5.2f p99 %5.2f ms  report p50 %5.2f p99 "
          "%5.2f ms  queries refused %lld  reports sent %lld accepted %lld stored %lld lost %lld\n",
          rep + 1, contenders[i].name.c_str(), static_cast<double>(r.answered) / r.seconds,
          Percentile(r.queryMs, 0.5), Percentile(r.queryMs, 0.99), Percentile(r.reportMs, 0.5),
          Percentile(r.reportMs, 0.99), static_cast<long long>(r.queriesRefused),
          static_cast<long long>(r.sent), static_cast<long long>(r.accepted),
          static_cast<long long>(r.stored), static_cast<long long>(r.lost));
      std::fflush(stdout);
      runs[i].push_back(std::move(r));
    }

  std::printf(
      "\n| contender | requests/s | version query p50 / p99 ms | report p50 / p99 ms | reports "
      "sent | accepted | refused | unanswered | rows stored | lost | extra "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<double> medianRates;
  for (size_t i = 0; i < contenders.size(); ++i) {
    std::vector<double> rates, q50, q99, r50, r99;
    int64_t sent = 0, accepted = 0, unanswered = 0, stored = 0, lost = 0, extra = 0;
    std::map<int, int64_t> refused;
    for (Run& r : runs[i]) {
      rates.push_back(static_cast<double>(r.answered) / r.seconds);
      q50.push_back(Percentile(r.queryMs, 0.5));
      q99.push_back(Percentile(r.queryMs, 0.99));
      r50.push_back(Percentile(r.reportMs, 0.5));
      r99.push_back(Percentile(r.reportMs, 0.99));
      sent += r.sent;
      accepted += r.accepted;
      unanswered += r.unanswered;
      stored += r.stored;
      lost += r.lost;
      extra += r.extra;
      for (const auto& [status, n] : r.refused) refused[status] += n;
    }
    medianRates.push_back(Median(rates));
    std::string refusals;
    for (const auto& [status, n] : refused)
      refusals +=
          (refusals.empty() ? "" : ", ") + std::to_string(n) + " × " + std::to_string(status);
    const bool peerRow = contenders[i].db.empty();
    std::printf(
        "| %s | %.0f [%.0f – %.0f] | %s / %s | %s / %s | %s | %s | %s | %s | %s | %s | %s |\n",
        contenders[i].name.c_str(), Median(rates), Min(rates), Max(rates), Spread(q50).c_str(),
        Spread(q99).c_str(), Spread(r50).c_str(), Spread(r99).c_str(),
        peerRow ? "–" : std::to_string(sent).c_str(),
        peerRow ? "–" : std::to_string(accepted).c_str(),
        peerRow ? "–" : (refusals.empty() ? "0" : refusals).c_str(),
        peerRow ? "–" : std::to_string(unanswered).c_str(),
        peerRow ? "–" : std::to_string(stored).c_str(),
        peerRow ? "–" : std::to_string(lost).c_str(),
        peerRow ? "–" : std::to_string(extra).c_str());
  }
  std::printf("\nratios (median requests/s against the peer's):\n");
  for (size_t i = 1; i < contenders.size(); ++i)
    std::printf("  %s / %s: %.2fx\n", contenders[i].name.c_str(), contenders[0].name.c_str(),
                medianRates[i] / medianRates[0]);
  int64_t lostAll = 0;
  for (const auto& rs : runs)
    for (const Run& r : rs) lostAll += r.lost + r.extra;
  std::printf("%s\n", lostAll == 0 ? "every accepted report is one row: 0 lost"
                                   : "REPORTS LOST OR DOUBLED: see the table");
  for (auto& s : serves) s->Stop();
  return lostAll == 0 ? 0 : 1;
}

}  // namespace
}  // namespace hotlaunch::bench

int main(int argc, char** argv) {
  return hotlaunch::bench::Main(argc, argv);
}
