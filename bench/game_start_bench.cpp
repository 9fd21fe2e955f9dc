// The game start's figures beside the peers, interleaved, several repetitions, medians with
// ranges. Prints markdown tables; asserts nothing.
//   1. Decrypting a bundle in memory (default 256 MiB) where it lies, as the launcher does,
//      beside `openssl speed -multi N -evp aes-128-cbc -decrypt` at 1 MiB blocks on as many
//      cores as the launcher decrypts on (and on one core).
//   2. A bundle file decrypted by a process of ours (read with one allocation, decrypted in
//      place) beside `openssl enc -d` of the same file to /dev/null: time and peak memory.
//   3. A whole launch (`hotlaunch run` at 60 fps against `hotlaunch serve`, nothing to
//      fetch) with the sample game's bundles and with a 256 MiB code bundle: the longest
//      frame and the 99th percentile beside the target, peak memory over the bundle's size.
//   game_start_bench [--mib N] [--reps R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_runner.h"
#include "hotlaunch/launcher/aes_manager.h"
#include "hotlaunch/platform/bundle.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace hotlaunch;
using Clock = std::chrono::steady_clock;

namespace {
std::string RandomBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

// openssl on `cores` processes at once (-multi), their rates added up.
double OpensslSpeedMBps(unsigned cores) {
  auto r = testsupport::RunCommand(
      "openssl speed " + (cores > 1 ? "-multi " + std::to_string(cores) + " " : "") +
      "-decrypt -evp aes-128-cbc -bytes 1048576 -seconds 1 2>/dev/null");
  // The last line: "AES-128-CBC   9876543.21k" in 1000s of bytes per second.
  size_t end = r.out.find_last_not_of(" \n");
  size_t start = r.out.find_last_of(' ', end);
  if (end == std::string::npos || start == std::string::npos) return 0;
  return std::atof(r.out.substr(start + 1, end - start).c_str()) / 1000.0;
}

void DecryptInMemory(size_t mib, int reps) {
  const size_t size = mib << 20;
  const std::string cipher = launcher::AESManager::Encrypt(RandomBytes(size, 1));
  std::string work(cipher.size(), '\0');  // resident: the launcher decrypts what it just read
  // The launcher decrypts a large bundle in up to four stretches side by side: the peer
  // gets as many cores.
  const unsigned cores = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<double> ours, copying, openssl, opensslOneCore;
  for (int rep = 0; rep < reps; ++rep) {
    work.assign(cipher);
    auto t0 = Clock::now();
    launcher::AESManager::DecryptInPlace(work);
    ours.push_back(static_cast<double>(cipher.size()) / 1e6 /
                   std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    std::string plain = launcher::AESManager::Decrypt(cipher);
    copying.push_back(static_cast<double>(cipher.size()) / 1e6 /
                      std::chrono::duration<double>(Clock::now() - t0).count());
    openssl.push_back(OpensslSpeedMBps(cores));
    opensslOneCore.push_back(OpensslSpeedMBps(1));
  }
  std::printf(
      "\n### decrypting a %zu MiB bundle in memory\n\n%d runs each, interleaved; "
      "median [min – max]\n\n| side | MB/s |\n|---|---|\n",
      mib, reps);
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("| %s | %.0f [%.0f – %.0f] |\n", name, bench::Median(v), bench::Min(v),
                bench::Max(v));
  };
  row("launcher, in place (as the update pass does)", ours);
  row("launcher, into a new buffer (AESManager::Decrypt)", copying);
  const std::string multi = "openssl speed -multi " + std::to_string(cores) +
                            " -evp aes-128-cbc -decrypt, 1 MiB blocks (" + std::to_string(cores) +
                            " cores, as the launcher's stretches)";
  row(multi.c_str(), openssl);
  row("openssl speed -evp aes-128-cbc -decrypt, 1 MiB blocks, one core", opensslOneCore);
  std::printf(
      "\nratios: in place / openssl on %u cores %.2fx; new buffer (one core) / openssl on one "
      "core %.2fx\n",
      cores, bench::Median(ours) / bench::Median(openssl),
      bench::Median(copying) / bench::Median(opensslOneCore));
}

// Child: the file read as the launcher reads a bundle, then decrypted where it lies.
int DecryptFile(const std::string& file) {
  std::optional<std::string> bytes = platform::HostFileSystem().ReadFile(file);
  if (!bytes) return 1;
  launcher::AESManager::DecryptInPlace(*bytes);
  return bytes->empty() ? 1 : 0;
}

// The sample game published with an app package; `bigMib` > 0 puts a code bundle of that
// size into the package in place of its metadata bundle (the sample's images and one large
// asset that is no image, which the start passes over), so the launch reads it from there.
struct Launch {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::unique_ptr<testsupport::BackgroundProcess> serve;
  std::string base;
  size_t bundleBytes = 0;

  explicit Launch(size_t bigMib) {
    const std::string binary = testsupport::ShellQuote(HOTLAUNCH_BINARY);
    const std::string keys = R"("url":{"phpKey":"bench-php-key","reportKey":"bench-report-key"})";
    std::ofstream(root / "keys.json") << "{" << keys << "}";
    testsupport::RunCommand(binary + " publish --quiet --game " +
                            testsupport::ShellQuote(HOTLAUNCH_SOURCE_DIR "/examples/sample-game") +
                            " --out " + testsupport::ShellQuote((root / "content").string()) +
                            " --app-package " +
                            testsupport::ShellQuote((root / "package").string()));
    const fs::path aot = root / "package" / "aot.unity3d";
    if (bigMib > 0) {
      auto small = platform::AssetBundle::LoadFromMemory(
          launcher::AESManager::Decrypt(platform::ReadWholeFile(aot.string())));
      std::vector<platform::BundleEntry> entries;
      for (const platform::TextAsset* a : small->LoadAllTextAssets())
        entries.push_back({platform::BundleEntryKind::TextAsset, a->name, std::string(a->bytes)});
      entries.push_back(
          {platform::BundleEntryKind::TextAsset, "Large", "x\n" + RandomBytes(bigMib << 20, 2)});
      std::ofstream(aot, std::ios::binary)
          << launcher::AESManager::Encrypt(platform::WriteBundle(entries));
    }
    bundleBytes = fs::file_size(aot);
    serve = std::make_unique<testsupport::BackgroundProcess>(
        binary + " serve --quiet --port 0 --port-file " +
            testsupport::ShellQuote((root / "port").string()) + " --config " +
            testsupport::ShellQuote((root / "keys.json").string()) + " --content " +
            testsupport::ShellQuote((root / "content").string()) + " --db " +
            testsupport::ShellQuote((root / "t.sqlite").string()),
        (root / "serve.out").string(), (root / "serve.err").string());
    std::string port = testsupport::WaitForFile((root / "port").string(), 10);
    if (!port.empty()) port.pop_back();
    base = "http://127.0.0.1:" + port + "/";
    fs::create_directories(root / "res");
    std::ofstream(root / "res/GameVersion.json")
        << R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1})";
    std::ofstream(root / "res/config.json")
        << R"({"game_code":"bench","center3":")" << base << R"(","reportURL":")" << base
        << R"(report",)" << keys << "}";
  }
  // One launch into a data folder that already holds this version: nothing to fetch.
  std::string Command(const fs::path& out) const {
    const fs::path data = root / "data";
    return "sh -c " +
           testsupport::ShellQuote(
               testsupport::ShellQuote(HOTLAUNCH_BINARY) + " run --fps 60 --frames 150 --data " +
               testsupport::ShellQuote(data.string()) + " --package " +
               testsupport::ShellQuote((root / "package").string()) + " --resources " +
               testsupport::ShellQuote((root / "res").string()) + " 2>" +
               testsupport::ShellQuote((out / "err").string()) + "; grep -ao '99th percentile " +
               "[0-9.]* ms, longest [0-9.]* ms\\|took over [0-9]* frames ([0-9]* ms)' " +
               testsupport::ShellQuote((out / "err").string()));
  }
};

void Launches(size_t mib, int reps) {
#ifndef HOTLAUNCH_BINARY
  (void)mib;
  (void)reps;
  std::printf("launches: not measured (built without HOTLAUNCH_BUILD_TOOLS)\n");
#else
  Launch sample(0), large(mib);
  // A first launch each records the version, so the measured ones have nothing to fetch.
  platform::testing::TempDir warm;
  bench::RunChild(sample.Command(warm.path()));
  bench::RunChild(large.Command(warm.path()));
  const fs::path bundle = large.root / "package" / "aot.unity3d";
  const std::string key = Hex(launcher::AESManager::Key()), iv = Hex(launcher::AESManager::IV());
  std::vector<bench::Contender> c = {
      {"launch, sample bundles", [&](const fs::path& out) { return sample.Command(out); }, true},
      {"launch, " + std::to_string(mib) + " MiB code bundle",
       [&](const fs::path& out) { return large.Command(out); }, true},
      {"our read + decrypt in place of that file",
       [&](const fs::path&) {
         return testsupport::ShellQuote(SELF) + " --decrypt-file " +
                testsupport::ShellQuote(bundle.string());
       },
       true},
      {"openssl enc -d of that file to /dev/null", [&](const fs::path&) {
         return "openssl enc -d -aes-128-cbc -K " + key + " -iv " + iv + " -in " +
                testsupport::ShellQuote(bundle.string()) + " -out /dev/null";
       }}};
  // A launch runs a set number of frames: its figures are the frames and the memory.
  c[0].against = {"(none)"};
  c[1].against = {"(none)"};
  c[2].against = {"openssl enc -d of that file to /dev/null"};
  auto f = bench::Compare(
      "launches with nothing to fetch (60 fps, target 16.7 ms), and the "
      "bundle file alone",
      c, reps, static_cast<double>(large.bundleBytes) / 1e6, "MB/s");
  const double bundleMib = static_cast<double>(large.bundleBytes) / (1 << 20);
  std::printf(
      "\nbundle %.0f MiB; launch peak RSS %.1f MiB = %.2fx the bundle (%.2fx over the launch "
      "with the sample bundles); our read + decrypt of the file alone %.2fx the bundle\n",
      bundleMib, bench::Median(f[1].rssMib), bench::Median(f[1].rssMib) / bundleMib,
      (bench::Median(f[1].rssMib) - bench::Median(f[0].rssMib)) / bundleMib,
      bench::Median(f[2].rssMib) / bundleMib);
#endif
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--decrypt-file")) return DecryptFile(argv[2]);
  size_t mib = 256;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = static_cast<size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  }
  DecryptInMemory(mib, reps);
  Launches(mib, std::max(3, reps / 2 + 1));
}
