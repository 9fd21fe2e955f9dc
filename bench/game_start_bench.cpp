// The game start's figures. Prints; asserts nothing.
//   1. Decrypting a bundle in memory (default 256 MiB) with the asset cipher, MB/s beside
//      `openssl speed -decrypt -evp aes-128-cbc` in the same run, and the peak memory of
//      the decrypt over the bundle's size (ours, and the copy-out way for comparison).
//   2. Time from OnSdkInitSuccess to the hand-over when nothing changed: the sample game
//      published and served by `hotlaunch serve` on loopback, `hotlaunch run` at 60 fps.
//   game_start_bench [--mib N] [--launches K]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "hotlaunch/launcher/aes_manager.h"
#include "hotlaunch/platform/testing/temp_dir.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace hotlaunch;
using Clock = std::chrono::steady_clock;

namespace {
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}
// Makes the peak resident size start again from the current one.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double OpensslMBps() {
  auto r = testsupport::RunCommand(
      "openssl speed -decrypt -evp aes-128-cbc -bytes 1048576 -seconds 3 2>/dev/null");
  // The last line: "AES-128-CBC   9876543.21k" in 1000s of bytes per second.
  size_t end = r.out.find_last_not_of(" \n");
  size_t start = r.out.find_last_of(' ', end);
  if (end == std::string::npos || start == std::string::npos) return 0;
  return std::atof(r.out.substr(start + 1, end - start).c_str()) / 1000.0;
}

void Decryption(size_t mib) {
  const size_t size = mib << 20;
  const long base = StatusKib("VmRSS:");
  std::string cipher;
  {
    std::string plain(size, '\0');
    std::mt19937_64 random(1);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = random();
      std::memcpy(plain.data() + i, &v, 8);
    }
    cipher = launcher::AESManager::Encrypt(plain);
  }
  double best = 1e9;
  long peakKib = 0;
  for (int run = 0; run < 3; ++run) {
    ResetPeak();
    auto started = Clock::now();
    std::string plain = launcher::AESManager::Decrypt(cipher);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
    peakKib = std::max(peakKib, StatusKib("VmHWM:"));
    if (plain.size() != size) std::printf("decrypt: wrong length %zu\n", plain.size());
  }
  // The copy-out way: decrypt into a buffer as long as the input, then copy the message out.
  ResetPeak();
  long copyOutKib = 0;
  {
    std::string buffer = launcher::AESManager::Decrypt(cipher);
    buffer.resize(cipher.size());
    std::string trimmed(buffer.data(), size);
    copyOutKib = StatusKib("VmHWM:");
  }
  // The same calls with freed memory kept in the heap, so each output lands on pages that
  // are already resident: what is left is the cipher itself.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  double warm = 1e9;
  for (int run = 0; run < 4; ++run) {
    auto started = Clock::now();
    std::string plain = launcher::AESManager::Decrypt(cipher);
    if (run > 0)
      warm = std::min(warm, std::chrono::duration<double>(Clock::now() - started).count());
  }
  const double ours = static_cast<double>(size) / 1e6 / best;
  const double warmMBps = static_cast<double>(size) / 1e6 / warm;
  const double openssl = OpensslMBps();
  const double bundleKib = static_cast<double>(size) / 1024;
  std::printf("decrypt %zu MiB: %.0f MB/s; openssl speed (1 MiB blocks): %.0f MB/s; ratio %.2f\n",
              mib, ours, openssl, openssl > 0 ? ours / openssl : 0.0);
  std::printf(
      "decrypt into resident memory (first-touch page faults excluded): %.0f MB/s; ratio %.2f\n",
      warmMBps, openssl > 0 ? warmMBps / openssl : 0.0);
  std::printf(
      "decrypt peak memory: %.2f x the bundle (input + output, %ld KiB over %ld KiB before "
      "the bundle); the copy-out way: %.2f x\n",
      static_cast<double>(peakKib - base) / bundleKib, peakKib - base, base,
      static_cast<double>(copyOutKib - base) / bundleKib);
}

void TimeToGame(int launches) {
#ifndef HOTLAUNCH_BINARY
  (void)launches;
  std::printf("time to game: not measured (built without HOTLAUNCH_BUILD_TOOLS)\n");
#else
  platform::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string binary = testsupport::ShellQuote(HOTLAUNCH_BINARY);
  const std::string keys = R"("url":{"phpKey":"bench-php-key","reportKey":"bench-report-key"})";
  std::ofstream(root / "keys.json") << "{" << keys << "}";
  auto published = testsupport::RunCommand(
      binary + " publish --quiet --game " +
      testsupport::ShellQuote(HOTLAUNCH_SOURCE_DIR "/examples/sample-game") + " --out " +
      testsupport::ShellQuote((root / "content").string()) + " --app-package " +
      testsupport::ShellQuote((root / "package").string()));
  if (published.exitCode != 0) {
    std::printf("time to game: publish failed: %s\n", published.err.c_str());
    return;
  }
  testsupport::BackgroundProcess serve(
      binary + " serve --quiet --port 0 --port-file " +
          testsupport::ShellQuote((root / "port").string()) + " --config " +
          testsupport::ShellQuote((root / "keys.json").string()) + " --content " +
          testsupport::ShellQuote((root / "content").string()) + " --db " +
          testsupport::ShellQuote((root / "t.sqlite").string()),
      (root / "serve.out").string(), (root / "serve.err").string());
  std::string port = testsupport::WaitForFile((root / "port").string(), 10);
  if (port.empty()) return;
  port.pop_back();
  const std::string base = "http://127.0.0.1:" + port + "/";
  fs::create_directories(root / "res");
  std::ofstream(root / "res/GameVersion.json")
      << R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1})";
  std::ofstream(root / "res/config.json")
      << R"({"game_code":"bench","center3":")" << base << R"(","reportURL":")" << base
      << R"(report",)" << keys << "}";
  const std::string run = binary + " run --fps 60 --frames 120 --data " +
                          testsupport::ShellQuote((root / "data").string()) + " --package " +
                          testsupport::ShellQuote((root / "package").string()) + " --resources " +
                          testsupport::ShellQuote((root / "res").string());
  const std::string marker = "desktop host: the game took over ";
  for (int i = 0; i <= launches; ++i) {
    auto r = testsupport::RunCommand(run);
    size_t at = r.err.find(marker);
    std::string figure =
        at == std::string::npos
            ? "no hand-over"
            : r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size());
    std::printf("time to game, %s: %s\n",
                i == 0 ? "first launch (empty data directory)" : "nothing changed", figure.c_str());
  }
#endif
}
}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int launches = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = static_cast<size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--launches")) launches = std::atoi(argv[i + 1]);
  }
  Decryption(mib);
  TimeToGame(launches);
}
