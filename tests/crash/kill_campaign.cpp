// A kill campaign through the hotlaunch binary. One device (a storage folder) is launched
// again and again against `hotlaunch serve` while releases come out: good ones, and bad ones
// whose code throws at load and must be rolled back. Launches are killed with SIGKILL at
// random moments: in updates, in passes that fail (a file the host has lost), in rollbacks.
// After every killed launch an offline launch shows what the device starts, and storage is
// checked against it: the release "ver.txt" records, every file byte for byte, and the game
// code that runs is that release's (a good one runs, a bad one fails its start). At the end
// the device goes online until it runs the last release, which is good.
//   kill_campaign --kills N --seed S [--downloads N] [--signed] [--packs]
// With --packs releases are published with packs and the launcher takes its small files
// from them; a lost file takes the packs with it, so that its pass still fails.
// Prints the kills, the launches, the mixed starts and corrupt files (both must be 0), the
// rollbacks and the switches completed after a kill; exits 1 on any failed check.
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
#include <sstream>
#include <string>
#include <thread>

#include "crash/kills.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace hotlaunch;
using testsupport::ShellQuote;

namespace {
using crash::Check;
using crash::Read;

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The last lines of a log, for a failure's message.
std::string Tail(const std::string& log) {
  size_t at = log.size();
  for (int lines = 0; lines < 12 && at > 0; ++lines) at = log.rfind('\n', at - 1);
  return at == std::string::npos ? log : log.substr(at + 1);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A published release: its manifest (path -> MD5), the game version its code says, and
// whether that code fails at load.
struct Release {
  std::map<std::string, std::string> manifest;
  int game = 0;
  bool bad = false;
};

std::map<std::string, std::string> Manifest(const fs::path& tree) {
  std::map<std::string, std::string> m;
  std::ifstream in(tree / "dllfiles.txt");
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find("','"), b = line.find("','", a + 3);
    if (a == std::string::npos || b == std::string::npos) continue;
    m[line.substr(2, a - 2)] = line.substr(a + 3, b - a - 3);
  }
  return m;
}

struct Run {
  int exitCode = -1;
  std::string log;
  bool killed = false;
};

// Runs `command`; with `killAfter`, kills it then unless it ended first.
Run Launch(const std::string& command, const fs::path& logFile,
           std::optional<std::chrono::microseconds> killAfter) {
  const crash::Killed killed = crash::RunKilledAfter(command, logFile, killAfter);
  return Run{killed.exitCode, Read(logFile), killed.killed};
}

class Campaign {
 public:
  Campaign(unsigned seed, int downloads, bool sign, bool packs)
      : random_(seed), sign_(sign), packs_(packs) {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root_ / "game",
             fs::copy_options::recursive);
    for (int i = 0; i < kFiles; ++i) content_.push_back(FileBytes(i, 0));
    Write(root_ / "keys.json", std::string("{") + kKeys + "}");
    if (sign_) {
      auto made = testsupport::RunCommand(binary_ + " keygen --out " + Q(root_ / "keys"));
      Check(made.exitCode == 0, "keygen: " + made.err);
    }
    fs::create_directories(root_ / "content");
    serve_ = std::make_unique<testsupport::BackgroundProcess>(
        binary_ + " serve --quiet --port 0 --port-file " + Q(root_ / "port") + " --config " +
            Q(root_ / "keys.json") + " --content " + Q(root_ / "content") + " --db " +
            Q(root_ / "telemetry.sqlite"),
        (root_ / "serve.out").string(), (root_ / "serve.err").string());
    std::string port = testsupport::WaitForFile((root_ / "port").string(), 30);
    if (!port.empty()) port.pop_back();
    Check(!port.empty(), "serve did not start: " + Read(root_ / "serve.err"));
    const std::string base = "http://127.0.0.1:" + port + "/";
    Configure(root_ / "res", base);
    Configure(root_ / "res-offline", "http://127.0.0.1:9/");  // nothing listens there
    const std::string common = binary_ + " run --downloads " + std::to_string(downloads) +
                               " --data " + Q(root_ / "data") + " --package " +
                               Q(root_ / "package") + " --resources ";
    fs::create_directories(root_ / "package");
    online_ = common + Q(root_ / "res") + " --fps 60 --frames 150";
    offline_ = common + Q(root_ / "res-offline") + " --fps 240 --frames 240";
  }

  // The next release: a third of the files change; `bad` adds code that fails at load;
  // `lose` makes the host lose one of the changed files (the pass cannot finish).
  void Publish(bool bad, bool lose) {
    ++game_;
    std::uniform_int_distribution<int> which(0, kFiles - 1);
    std::vector<int> changed;
    for (int n = 0; n < kFiles / 3; ++n) {
      const int i = which(random_);
      content_[i] = FileBytes(i, game_);
      changed.push_back(i);
    }
    for (int i = 0; i < kFiles; ++i)
      Write(root_ / "game/content/data" / ("f" + std::to_string(i) + ".bin"), content_[i]);
    Write(root_ / "game/hotfix/YConfig.lua",
          "GameConfig = { title = 'Sample game', version = " + std::to_string(game_) + " }\n");
    const fs::path broken = root_ / "game/hotfix/yBroken.lua";
    if (bad)
      Write(broken, "error('release " + std::to_string(game_) + " is broken')\n");
    else
      fs::remove(broken);
    const std::string sign =
        sign_ ? " --sign-key " + Q(root_ / "keys" / "release-private.pem") + " --product kc"
              : std::string();
    auto published = testsupport::RunCommand(binary_ + " publish --quiet --game " +
                                             Q(root_ / "game") + " --out " + Q(root_ / "content") +
                                             sign + (packs_ ? " --packs" : ""));
    Check(published.exitCode == 0, "publish: " + published.err);
    const std::string line = Read(root_ / "content/updatever.txt");
    releases_[line] = Release{Manifest(root_ / "content"), game_, bad};
    latest_ = line;
    if (lose && !changed.empty()) {
      fs::remove(root_ / "content/data" / ("f" + std::to_string(changed.front()) + ".bin"));
      if (packs_) fs::remove_all(root_ / "content/packs");  // else the file comes from a pack
    }
    ++published_;
    bad_ += bad;
    lost_ += lose;
  }

  // A launch killed after a random part of `window`.
  void KilledLaunch(std::chrono::microseconds window) {
    std::uniform_int_distribution<long long> when(0, window.count());
    Run run = Launch(online_, root_ / "killed.log", std::chrono::microseconds(when(random_)));
    ++launches_;
    filesFromPacks_ += Count(run.log, "(from packs/");
    kills_ += run.killed;
    rollbacks_ += Count(run.log, "rolling back to the release before it");
  }

  // An offline launch, and what it started checked against storage.
  void CheckOffline(const std::string& when) {
    Run run = Launch(offline_, root_ / "offline.log", std::nullopt);
    ++launches_;
    rollbacks_ += Count(run.log, "rolling back to the release before it");
    switchesCompleted_ += Count(run.log, "was cut short; completed now");
    CheckStarted(run, when);
  }

  // Online launches until the latest release runs.
  bool Settle() {
    for (int tries = 0; tries < 6; ++tries) {
      Run run = Launch(online_, root_ / "settle.log", std::nullopt);
      ++launches_;
      filesFromPacks_ += Count(run.log, "(from packs/");
      rollbacks_ += Count(run.log, "rolling back to the release before it");
      CheckStarted(run, "settling, launch " + std::to_string(tries));
      if (Read(root_ / "data/ver.txt") == latest_ && run.exitCode == 0) return true;
    }
    return false;
  }

  // How long a whole online launch with an update takes.
  std::chrono::microseconds TimeOneLaunch() {
    auto started = std::chrono::steady_clock::now();
    Run run = Launch(online_, root_ / "timed.log", std::nullopt);
    ++launches_;
    filesFromPacks_ += Count(run.log, "(from packs/");
    CheckStarted(run, "the first launch");
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

  int FilesFromPacks() const { return filesFromPacks_; }

  bool LatestIsInstalledOrRefused() const {
    const std::string ver = Read(root_ / "data/ver.txt");
    return ver == latest_ ||
           Read(root_ / "data/rollback/rolledback.txt").find(Strip(latest_)) != std::string::npos;
  }

  void Report(unsigned seed, int downloads) const {
    std::printf(
        "kill campaign: seed %u, %s%s, %d in flight: %d releases (%d bad, %d with a file lost), "
        "%d kills, %d launches, %d rollbacks, %d switches completed after a kill, %d mixed "
        "starts, %d corrupt files, %d files from packs\n",
        seed, sign_ ? "signed" : "unsigned", packs_ ? " with packs" : "", downloads, published_,
        bad_, lost_, kills_, launches_, rollbacks_, switchesCompleted_, mixedStarts_, corruptFiles_,
        filesFromPacks_);
  }

 private:
  static constexpr int kFiles = 120;
  static constexpr const char* kKeys =
      R"("url":{"phpKey":"kc-php-7d1e","reportKey":"kc-report-42aa"})";

  static std::string Q(const fs::path& p) { return ShellQuote(p.string()); }
  static std::string Strip(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::string FileBytes(int i, int release) {
    std::uniform_int_distribution<int> size(1024, 48 * 1024);
    std::string bytes(static_cast<size_t>(size(random_)), static_cast<char>('a' + i % 26));
    return bytes + "/" + std::to_string(i) + "/" + std::to_string(release);
  }
  void Configure(const fs::path& res, const std::string& base) {
    Write(res / "GameVersion.json", R"({"FormalSdk":true,"VersionCode":"1.0.0","ProductID":"kc"})");
    std::string keys;
    if (sign_) {
      std::istringstream pem(Read(root_ / "keys/release-public.pem"));
      for (std::string part; std::getline(pem, part);)
        if (part.rfind("-----", 0) != 0) keys += part;
      keys = R"(,"releaseKeys":[")" + keys + R"("])";
    }
    Write(res / "config.json", R"({"game_code":"kc","center3":")" + base + R"(","reportURL":")" +
                                   base + R"(report",)" + kKeys + keys +
                                   (packs_ ? R"(,"packs":true)" : "") + "}");
  }

  // What `run` started must be the release storage records, whole: its game version runs,
  // or, for a bad release, its start fails with its own error.
  void CheckStarted(const Run& run, const std::string& when) {
    const std::string ver = Read(root_ / "data/ver.txt");
    auto it = releases_.find(ver);
    if (it == releases_.end()) {
      Check(false, "ver.txt records no published release, " + when);
      return;
    }
    const Release& release = it->second;
    for (const auto& [path, md5] : release.manifest) {
      if (platform::Md5Hex(Read(root_ / "data" / path)) != md5) {
        ++corruptFiles_;
        Check(false, path + " in storage is not of the recorded release, " + when);
      }
    }
    const std::string runs = "GameMain: the game runs: Sample game v";
    const size_t at = run.log.find(runs);
    const std::string started =
        at == std::string::npos
            ? ""
            : run.log.substr(at + runs.size(), run.log.find('\n', at) - at - runs.size());
    const bool matches =
        release.bad ? (run.exitCode == 3 && started.empty() &&
                       run.log.find("release " + std::to_string(release.game) + " is broken") !=
                           std::string::npos)
                    : (run.exitCode == 0 && started == std::to_string(release.game));
    if (!matches) {
      ++mixedStarts_;
      Check(false, "the start is not the recorded release's (v" + std::to_string(release.game) +
                       (release.bad ? ", bad" : "") + "): exit " + std::to_string(run.exitCode) +
                       ", ran \"" + started + "\", " + when + "\n" + Tail(run.log));
    }
  }

  platform::testing::TempDir dir_;
  fs::path root_ = dir_.path();
  std::mt19937 random_;
  bool sign_, packs_;
  std::string binary_ = ShellQuote(HOTLAUNCH_BINARY);
  std::unique_ptr<testsupport::BackgroundProcess> serve_;
  std::vector<std::string> content_;
  std::map<std::string, Release> releases_;  // by version line
  std::string latest_;
  std::string online_, offline_;
  int game_ = 0, published_ = 0, bad_ = 0, lost_ = 0;
  int kills_ = 0, launches_ = 0, rollbacks_ = 0, switchesCompleted_ = 0;
  int mixedStarts_ = 0, corruptFiles_ = 0;
  int filesFromPacks_ = 0;
};
}  // namespace

int main(int argc, char** argv) {
  int kills = 20, downloads = 1;
  unsigned seed = 1;
  bool sign = false, packs = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--signed")) sign = true;
    if (!std::strcmp(argv[i], "--packs")) packs = true;
    if (i + 1 >= argc) continue;
    if (!std::strcmp(argv[i], "--kills")) kills = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--downloads")) downloads = std::atoi(argv[i + 1]);
  }
  std::mt19937 plan(seed * 7919u);
  Campaign campaign(seed, downloads, sign, packs);
  campaign.Publish(false, false);
  const std::chrono::microseconds window = campaign.TimeOneLaunch();
  // Kinds of release, in turn at random: good, bad (rolled back after two failed starts), and
  // good but with a file the host lost (the pass fails until the host is whole again).
  for (int k = 0; k < kills; ++k) {
    if (campaign.LatestIsInstalledOrRefused() || std::bernoulli_distribution(0.15)(plan)) {
      const int kind = std::uniform_int_distribution<int>(0, 3)(plan);
      campaign.Publish(kind == 1, kind == 2);
    }
    campaign.KilledLaunch(window);
    campaign.CheckOffline("after kill " + std::to_string(k));
  }
  campaign.Publish(false, false);
  Check(campaign.Settle(), "the device does not end on the last release, which is good");
  if (packs) Check(campaign.FilesFromPacks() > 0, "no file came from a pack");
  campaign.Report(seed, downloads);
  std::printf("%d passed, %d failed\n", crash::failures == 0 ? 1 : 0, crash::failures == 0 ? 0 : 1);
  return crash::failures == 0 ? 0 : 1;
}
