// Crash consistency of the update pass: kills the host with SIGKILL at random moments of a
// pass, relaunches until a pass succeeds, and checks that storage never held a torn or
// wrong file, that after every kill what the next launch reads is exactly the release
// "ver.txt" records (once the switch a kill cut short is completed, as a launch does
// first), and that no relaunch fetched a file the temporary list had already recorded with
// its current digest. With --packs the tree has packs and the pass takes pieces of them.
//   crash_consistency --count N --seed S [--downloads N] [--packs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "crash/kills.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/update/release_switch.h"
#include "support/nginx.h"
#include "support/process.h"
#include "tools/hotlaunch/publish.h"

namespace fs = std::filesystem;
using namespace hotlaunch;

namespace {
using crash::Check;
using crash::Read;

// The manifest of a content tree: path -> digest, in order.
std::map<std::string, std::string> Manifest(const fs::path& tree) {
  std::map<std::string, std::string> m;
  std::ifstream in(tree / "dllfiles.txt");
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find("','"), b = line.find("','", a + 3);
    m[line.substr(2, a - 2)] = line.substr(a + 3, b - a - 3);
  }
  return m;
}

// Paths the temporary list records with the given digests.
std::set<std::string> Recorded(const fs::path& storage,
                               const std::map<std::string, std::string>& manifest) {
  std::set<std::string> recorded;
  std::string text = Read(storage / "tempdllfiles.txt");
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) break;  // a torn last line counts for nothing
    std::string line = text.substr(start, lf - start);
    start = lf + 1;
    size_t a = line.find("','"), b = line.find("','", a + 3);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string path = line.substr(2, a - 2), md5 = line.substr(a + 3, b - a - 3);
    auto it = manifest.find(path);
    if (it != manifest.end() && it->second == md5)
      recorded.insert(path);
    else
      recorded.erase(path);  // a later line for the path replaces an earlier one
  }
  return recorded;
}

struct Run {
  int exitCode;
  std::set<std::string> fetched;
  int fromPacks = 0;  // of them, files a piece of a pack brought
};

// Starts the host; kills it after `killAfter` unless it ends first.
Run Launch(const std::string& command, const fs::path& logFile,
           std::optional<std::chrono::microseconds> killAfter) {
  Run run{crash::RunKilledAfter(command, logFile, killAfter).exitCode, {}};
  std::ifstream log(logFile);
  for (std::string line; std::getline(log, line);) {
    // "[info] File <path> DownSize : N"
    const std::string marker = "[info] File ";
    size_t at = line.find(" DownSize : ");
    if (line.rfind(marker, 0) == 0 && at != std::string::npos)
      run.fetched.insert(line.substr(marker.size(), at - marker.size()));
    run.fromPacks += line.find(" (from packs/") != std::string::npos;
  }
  return run;
}

// Completes a switch that a kill cut short, as the next launch does before it reads
// content; true when there was one.
bool CompleteSwitch(const fs::path& storage) {
  update::ReleaseSwitch release(
      update::StateFiles(platform::HostFileSystem(), storage.string() + "/"));
  if (!release.Pending()) return false;
  release.Complete();
  return true;
}

// Storage holds exactly the release "ver.txt" records, or none before the first.
void CheckOneRelease(const fs::path& storage,
                     const std::map<std::string, std::map<std::string, std::string>>& releases,
                     const std::string& when) {
  const std::string ver = Read(storage / "ver.txt");
  if (ver.empty()) return;
  auto it = releases.find(ver);
  Check(it != releases.end(), "ver.txt records a version never published, " + when);
  if (it == releases.end()) return;
  for (const auto& [p, d] : it->second)
    Check(platform::Md5Hex(Read(storage / p)) == d, p + " is not of the recorded release, " + when);
}

void CheckNoTornFile(const fs::path& storage,
                     const std::map<std::string, std::set<std::string>>& allowed) {
  for (const auto& [path, digests] : allowed) {
    std::optional<std::string> bytes = platform::ReadFile((storage / path).string());
    if (bytes)
      Check(digests.count(platform::Md5Hex(*bytes)) > 0, "storage holds wrong bytes for " + path);
  }
}
}  // namespace

int main(int argc, char** argv) {
  int count = 30;
  unsigned seed = 1;
  int downloads = 1;
  bool packs = false;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--packs")) packs = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--downloads")) downloads = std::atoi(argv[i + 1]);
  }
  std::mt19937 random(seed);
  platform::testing::TempDir dir;
  const fs::path source = dir.path() / "source", tree = dir.path() / "tree",
                 storage = dir.path() / "storage", resources = dir.path() / "resources";
  fs::create_directories(resources);
  std::ofstream(resources / "GameVersion.json") << "{}";

  // Version 1: 400 files of 1 KiB to 256 KiB, and the bundles.
  std::uniform_int_distribution<int> size(1024, 256 * 1024);
  auto writeTree = [&](int variant) {
    for (int i = 0; i < 400; ++i) {
      std::string bytes(static_cast<size_t>(size(random)),
                        static_cast<char>('a' + (i + variant * (i % 2)) % 26));
      bytes += std::to_string(i) + "/" + std::to_string(i % 2 ? variant : 0);
      fs::create_directories(source / ("d" + std::to_string(i % 7)));
      std::ofstream(source / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".bin"),
                    std::ios::binary)
          << bytes;
    }
    for (const char* b : {"aot.unity3d", "hotfix.unity3d"})
      std::ofstream(source / b) << b << variant;
    fs::create_directories(source / "xhotfix");
    std::ofstream(source / "xhotfix" / "base.unity3d") << "base" << variant;
  };
  writeTree(1);
  tools::Publish({.sourceDir = source.string(), .outDir = tree.string(), .packs = packs});
  auto v1 = Manifest(tree);
  // Every release published, by its version line.
  std::map<std::string, std::map<std::string, std::string>> releases;
  releases[Read(tree / "updatever.txt")] = v1;
  testsupport::Nginx nginx(tree);
  const std::string command = testsupport::ShellQuote(UPDATE_PASS_HOST) + " --base " +
                              nginx.Base() + " --storage " +
                              testsupport::ShellQuote(storage.string()) + " --resources " +
                              testsupport::ShellQuote(resources.string()) + " --downloads " +
                              std::to_string(downloads) + (packs ? " --packs" : "");

  // A whole pass to version 1, timed, so the kills fall inside a pass.
  auto started = std::chrono::steady_clock::now();
  Run first = Launch(command, dir.path() / "first.log", std::nullopt);
  auto passTime = std::chrono::steady_clock::now() - started;
  Check(first.exitCode == 0, "the first pass failed");
  Check((first.fromPacks > 0) == packs, packs ? "the first pass took no file from a pack"
                                              : "a file came from a pack without --packs");

  // Version 2 changes every second file; the kills fall into the pass that fetches it.
  writeTree(2);
  tools::Publish({.sourceDir = source.string(), .outDir = tree.string(), .packs = packs});
  auto v2 = Manifest(tree);
  std::string v2Line = Read(tree / "updatever.txt");
  releases[v2Line] = v2;
  std::map<std::string, std::set<std::string>> allowed;
  for (const auto& [p, d] : v1) allowed[p].insert(d);
  for (const auto& [p, d] : v2) allowed[p].insert(d);

  // Half the files change in each round, so a round's pass is about half the first one.
  auto window = std::chrono::duration_cast<std::chrono::microseconds>(passTime) * 7 / 10;
  std::uniform_int_distribution<long long> when(0, window.count());
  int kills = 0, relaunches = 0, fetchedTwice = 0, successes = 0, switchesCompleted = 0;
  for (int k = 0; k < count; ++k) {
    std::set<std::string> recorded = Recorded(storage, v2);
    Run run = Launch(command, dir.path() / "kill.log", std::chrono::microseconds(when(random)));
    ++relaunches;
    if (run.exitCode == 128 + SIGKILL) ++kills;
    if (run.exitCode == 0) ++successes;
    for (const auto& p : run.fetched)
      if (recorded.count(p)) ++fetchedTwice;
    switchesCompleted += CompleteSwitch(storage);
    CheckOneRelease(storage, releases, "after kill " + std::to_string(k));
    CheckNoTornFile(storage, allowed);
    // What the update keeps for a rollback is an earlier version of each file, never a torn
    // or wrong one.
    CheckNoTornFile(storage / "rollback/files", allowed);
    // The version is recorded only when every listed file is in place.
    if (Read(storage / "ver.txt") == v2Line)
      for (const auto& [p, d] : v2)
        Check(platform::Md5Hex(Read(storage / p)) == d, "version recorded before " + p);
    if (run.exitCode == 0 && k + 1 < count) {
      // This pass got through: start the next kill round on a fresh change.
      writeTree(static_cast<int>(3 + k));
      tools::Publish({.sourceDir = source.string(), .outDir = tree.string(), .packs = packs});
      for (const auto& [p, d] : Manifest(tree)) allowed[p].insert(d);
      v2 = Manifest(tree);
      v2Line = Read(tree / "updatever.txt");
      releases[v2Line] = v2;
    }
  }
  // Relaunch until a pass succeeds.
  for (int tries = 0; tries < 5; ++tries) {
    std::set<std::string> recorded = Recorded(storage, v2);
    Run run = Launch(command, dir.path() / "final.log", std::nullopt);
    ++relaunches;
    for (const auto& p : run.fetched)
      if (recorded.count(p)) ++fetchedTwice;
    if (run.exitCode == 0) break;
  }
  for (const auto& [p, d] : v2)
    Check(platform::Md5Hex(Read(storage / p)) == d, "after the final pass: " + p);
  Check(Read(storage / "ver.txt") == v2Line, "ver.txt is not the server's version line");
  Check(Read(storage / "updatedllfiles.txt") == Read(tree / "dllfiles.txt"),
        "updatedllfiles.txt differs from the server manifest");
  for (const auto& e : fs::recursive_directory_iterator(storage))
    Check(e.path().extension() != ".temp", "left behind: " + e.path().string());
  // The kept files are those of the release before the last one.
  int kept = 0;
  for (const auto& [p, d] : allowed)
    if (fs::exists(storage / "rollback/files" / p)) ++kept;
  Check(kept > 0, "the update kept none of the files it replaced");
  Check(fetchedTwice == 0, "files fetched again although the temporary list recorded them");

  std::printf(
      "crash consistency: seed %u, %d in flight%s, %d kills, %d relaunches, %d passes got through "
      "between kills, %d switches cut short and completed, "
      "%d files fetched twice, first pass %.0f ms\n",
      seed, downloads, packs ? " with packs" : "", kills, relaunches, successes, switchesCompleted,
      fetchedTwice, std::chrono::duration<double, std::milli>(passTime).count());
  std::printf("%d passed, %d failed\n", crash::failures == 0 ? 1 : 0, crash::failures == 0 ? 0 : 1);
  return crash::failures == 0 ? 0 : 1;
}
