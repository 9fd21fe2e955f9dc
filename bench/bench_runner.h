#pragma once
// Whole-process runs for the benchmarks: each contender a command, all of them in turn
// (A B C A B C …) for several repetitions, so a drift of this shared machine's speed hits
// every side alike; medians with their ranges, and ratios of medians against the peers.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

extern char** environ;

namespace hotlaunch::bench {

namespace fs = std::filesystem;

struct ChildRun {
  double seconds = 0;
  long maxRssKib = 0;
  int exitCode = -1;
  std::string out;  // its standard output
};

// Runs `command` under /bin/sh, timed from outside; GNU time reports the peak RSS of the
// command alone (a child forked from here would count this process's pages too).
inline ChildRun RunChild(const std::string& command) {
  // A pass makes what it wrote durable with one flush of the disk; each run starts with
  // nothing else waiting, so it pays for its own bytes only.
  ::sync();
  platform::testing::TempDir scratch;
  const std::string rssFile = (scratch.path() / "rss").string();
  const std::string outFile = (scratch.path() / "out").string();
  std::string line = "exec /usr/bin/time -f %M -o " + testsupport::ShellQuote(rssFile) + " " +
                     command + " >" + testsupport::ShellQuote(outFile) + " 2>/dev/null";
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, line.data(), nullptr};
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream(rssFile) >> run.maxRssKib;
  std::stringstream out;
  out << std::ifstream(outFile).rdbuf();
  run.out = out.str();
  return run;
}

struct Contender {
  using Command = std::function<std::string(const fs::path& out)>;
  Contender(std::string n, Command c, bool o = false)
      : name(std::move(n)), command(std::move(c)), ours(o) {}
  std::string name;
  // The command for one run writing into `out` (a fresh, empty folder); may set up files
  // there first (not timed).
  std::function<std::string(const fs::path& out)> command;
  bool ours = false;
  // Several of ours are compared with the peers named here (empty: every peer).
  std::vector<std::string> against;
};

struct Figures {
  std::vector<double> seconds;
  std::vector<double> rssMib;
  std::vector<double> p99Ms;        // frame times a run printed ("99th percentile X ms")
  std::vector<double> longestMs;    // and "longest X ms" / "max X ms"
  std::vector<double> connections;  // "connections opened N"
  std::vector<double> firstByteMs;  // "first content byte after X ms"
  std::vector<int> exitCodes;
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
inline double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
inline double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// `work` is what one run moves (files or MB), `unit` its name per second.
// With `connectionsSoFar` (a count kept outside, such as the packet rig's) each run's
// connections are what it added to that count, for peers too.
inline std::vector<Figures> Compare(const std::string& title, std::vector<Contender>& contenders,
                                    int repetitions, double work, const char* unit,
                                    const std::function<double()>& connectionsSoFar = {}) {
  std::vector<Figures> figures(contenders.size());
  platform::testing::TempDir scratch;
  for (int rep = 0; rep < repetitions; ++rep) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      const fs::path out = scratch.path() / ("run" + std::to_string(i));
      fs::remove_all(out);
      fs::create_directories(out);
      const std::string command = contenders[i].command(out);
      const double connectionsBefore = connectionsSoFar ? connectionsSoFar() : 0;
      ChildRun r = RunChild(command);
      if (connectionsSoFar)
        figures[i].connections.push_back(connectionsSoFar() - connectionsBefore);
      if (std::getenv("BENCH_SHOW"))  // what ran and what it printed, to check a contender
        std::fprintf(stderr, "%s\n-> exit %d: %s\n", command.c_str(), r.exitCode, r.out.c_str());
      figures[i].seconds.push_back(r.seconds);
      figures[i].rssMib.push_back(static_cast<double>(r.maxRssKib) / 1024);
      figures[i].exitCodes.push_back(r.exitCode);
      const size_t at = r.out.find("99th percentile ");
      if (at != std::string::npos) figures[i].p99Ms.push_back(std::atof(r.out.c_str() + at + 16));
      for (const char* mark : {"longest ", "max "})
        if (size_t m = r.out.find(mark, at == std::string::npos ? 0 : at); m != std::string::npos) {
          figures[i].longestMs.push_back(std::atof(r.out.c_str() + m + std::strlen(mark)));
          break;
        }
      if (size_t m = r.out.find("connections opened "); m != std::string::npos && !connectionsSoFar)
        figures[i].connections.push_back(std::atof(r.out.c_str() + m + 19));
      if (size_t m = r.out.find("first content byte after "); m != std::string::npos)
        figures[i].firstByteMs.push_back(std::atof(r.out.c_str() + m + 25));
      fs::remove_all(out);
    }
  }
  std::printf("\n### %s\n\n%d runs each, interleaved; median [min – max]\n\n", title.c_str(),
              repetitions);
  std::printf(
      "| contender | seconds | %s | peak RSS MiB | frame p99 ms | longest frame ms | connections "
      "| first content byte ms | exit |\n",
      unit);
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < contenders.size(); ++i) {
    const Figures& f = figures[i];
    std::vector<double> rates;
    for (double s : f.seconds) rates.push_back(work / s);
    std::string exits;
    for (int e : f.exitCodes) exits += (exits.empty() ? "" : ",") + std::to_string(e);
    char p99[64] = "–";
    if (!f.p99Ms.empty())
      std::snprintf(p99, sizeof p99, "%.1f [%.1f – %.1f]", Median(f.p99Ms), Min(f.p99Ms),
                    Max(f.p99Ms));
    char longest[64] = "–";
    if (!f.longestMs.empty())
      std::snprintf(longest, sizeof longest, "%.1f [%.1f – %.1f]", Median(f.longestMs),
                    Min(f.longestMs), Max(f.longestMs));
    char connections[64] = "–";
    if (!f.connections.empty())
      std::snprintf(connections, sizeof connections, "%.0f [%.0f – %.0f]", Median(f.connections),
                    Min(f.connections), Max(f.connections));
    char firstByte[64] = "–";
    if (!f.firstByteMs.empty())
      std::snprintf(firstByte, sizeof firstByte, "%.0f [%.0f – %.0f]", Median(f.firstByteMs),
                    Min(f.firstByteMs), Max(f.firstByteMs));
    std::printf(
        "| %s | %.3f [%.3f – %.3f] | %.0f [%.0f – %.0f] | %.1f | %s | %s | %s | %s | %s |\n",
        contenders[i].name.c_str(), Median(f.seconds), Min(f.seconds), Max(f.seconds),
        Median(rates), Min(rates), Max(rates), Median(f.rssMib), p99, longest, connections,
        firstByte, exits.c_str());
  }
  std::printf("\nratios (median rate of ours / median rate of the peer):\n");
  for (size_t i = 0; i < contenders.size(); ++i) {
    if (!contenders[i].ours) continue;
    for (size_t j = 0; j < contenders.size(); ++j) {
      if (contenders[j].ours && contenders[i].against.empty()) continue;
      const auto& a = contenders[i].against;
      if (!a.empty() && std::find(a.begin(), a.end(), contenders[j].name) == a.end()) continue;
      std::printf("  %s / %s: %.2fx\n", contenders[i].name.c_str(), contenders[j].name.c_str(),
                  Median(figures[j].seconds) / Median(figures[i].seconds));
    }
  }
  std::fflush(stdout);
  return figures;
}

}  // namespace hotlaunch::bench
