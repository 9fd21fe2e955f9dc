// The update pass against nginx on loopback, unsigned and with signed releases (SHA-256
// beside the MD5 of every file, from the same streamed bytes), beside curl fetching the
// same files over one connection in the same run; and the manifest load and comparison of
// 100,000 entries.
// Prints figures; asserts nothing.
//   signed_update_bench [--small N] [--large-mib M] [--large-count K]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/platform/testing/test_host.h"
#include "support/nginx.h"
#include "support/process.h"
#include "tools/hotlaunch/publish.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace hotlaunch;
using Clock = std::chrono::steady_clock;

namespace {
struct Measured {
  double seconds;
  long maxRssKib;
  int exitCode;
};

Measured RunChild(const std::string& command) {
  // The pass makes what it wrote durable with one flush of the disk before it records the
  // version; that flush would also write whatever else is waiting (the tree just
  // published, the peer's output). Each run starts with nothing waiting, so it pays for
  // its own bytes only.
  ::sync();
  auto started = Clock::now();
  // GNU time reports the peak RSS of the command alone (a child forked from here would
  // count this process's pages too).
  platform::testing::TempDir scratch;
  const std::string rssFile = (scratch.path() / "rss").string();
  std::string line =
      "exec /usr/bin/time -f %M -o " + testsupport::ShellQuote(rssFile) + " " + command;
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, line.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return {0, 0, -1};
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long rss = 0;
  std::ifstream(rssFile) >> rss;
  return {seconds, rss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct Tree {
  platform::testing::TempDir dir;
  fs::path source = dir.path() / "source", tree = dir.path() / "tree";
  fs::path privateKey = dir.path() / "release-private.pem";
  fs::path publicKey = dir.path() / "release-public.pem";
  std::vector<std::string> paths;
};

// Signed: the unsigned pass reads the same tree and leaves the statement alone.
void Publish(Tree& t) {
  const platform::Ed25519KeyPair keys = platform::GenerateEd25519KeyPair();
  std::ofstream(t.privateKey) << keys.privatePem;
  std::ofstream(t.publicKey) << keys.publicPem;
  tools::Publish({.sourceDir = t.source.string(),
                  .outDir = t.tree.string(),
                  .signKeyFiles = {t.privateKey.string()}});
}

void CompareWithCurl(const char* title, Tree& t, uint64_t totalBytes) {
  testsupport::Nginx nginx(t.tree);
  platform::testing::TempDir run;
  fs::create_directories(run.path() / "res");
  std::ofstream(run.path() / "res" / "GameVersion.json") << "{}";
  auto pass = [&](const std::string& storage, const std::string& extra) {
    return testsupport::ShellQuote(UPDATE_PASS_HOST) + " --fps 60 --base " + nginx.Base() +
           " --storage " + testsupport::ShellQuote((run.path() / storage).string()) +
           " --resources " + testsupport::ShellQuote((run.path() / "res").string()) + extra +
           " 2>/dev/null";
  };
  std::ofstream config(run.path() / "curl.cfg");
  for (const auto& p : t.paths)
    config << "url = \"" << nginx.Base() << "StreamingAssets/" << p << "\"\noutput = \""
           << (run.path() / "curl" / p).string() << "\"\n";
  config.close();
  const std::string curl =
      "curl -s --create-dirs -K " + testsupport::ShellQuote((run.path() / "curl.cfg").string());
  Measured c = RunChild(curl);
  Measured h = RunChild(pass("storage", ""));
  Measured s =
      RunChild(pass("signed", " --release-key " + testsupport::ShellQuote(t.publicKey.string())));
  const double files = static_cast<double>(t.paths.size());
  const double mb = static_cast<double>(totalBytes) / 1e6;
  std::printf("%s\n", title);
  std::printf(
      "  update pass (60 fps): %8.3f s  %9.0f files/s  %8.1f MB/s  peak RSS %6.1f MiB  exit %d\n",
      h.seconds, files / h.seconds, mb / h.seconds, h.maxRssKib / 1024.0, h.exitCode);
  std::printf(
      "  signed (60 fps):      %8.3f s  %9.0f files/s  %8.1f MB/s  peak RSS %6.1f MiB  exit %d\n",
      s.seconds, files / s.seconds, mb / s.seconds, s.maxRssKib / 1024.0, s.exitCode);
  std::printf("  curl, one connection: %8.3f s  %9.0f files/s  %8.1f MB/s  peak RSS %6.1f MiB\n",
              c.seconds, files / c.seconds, mb / c.seconds, c.maxRssKib / 1024.0);
  std::printf("  ratio (update pass / curl throughput): %.2fx\n", c.seconds / h.seconds);
  std::printf("  signed / unsigned time: %.3fx (%+.3f s)\n", s.seconds / h.seconds,
              s.seconds - h.seconds);
}

// The digests alone, in this process, fed as the download handler feeds them: the MD5 of
// the unsigned pass, and the MD5 with the SHA-256 of a signed release, side by side.
void DigestFigures(size_t files, size_t fileBytes) {
  std::string piece(std::min<size_t>(fileBytes, 1 << 20), '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + (i >> 9));
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 3; ++round)
    for (int withSha = 0; withSha < 2; ++withSha) {
      auto started = Clock::now();
      for (size_t f = 0; f < files; ++f) {
        platform::BackgroundDigests digests(withSha == 1);
        for (size_t at = 0; at < fileBytes; at += piece.size())
          digests.Update(piece.data(), std::min(piece.size(), fileBytes - at));
        (void)digests.Finish();
      }
      best[withSha] =
          std::min(best[withSha], std::chrono::duration<double>(Clock::now() - started).count());
    }
  const double mb = static_cast<double>(files) * static_cast<double>(fileBytes) / 1e6;
  std::printf(
      "digests of %zu x %zu bytes, best of 3: MD5 %.3f s (%.0f MB/s), MD5 + SHA-256 %.3f s "
      "(%.0f MB/s), ratio %.2fx\n",
      files, fileBytes, best[0], mb / best[0], best[1], mb / best[1], best[1] / best[0]);
}

void ManifestFigures(int entries) {
  // The best of five runs: this machine's other work only ever adds time.
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  size_t differing = 0;
  std::string manifest;
  for (int round = 0; round < 5; ++round) {
    platform::testing::TestHost host;
    host.resources().Set("GameVersion", "{}");
    auto scene = launcher::BuildStartScene(host.engine().GetScene());
    host.Step();
    const std::string storage = host.engine().Application().persistentDataPath + "/";
    launcher::LoadDll::SetUpdateLocations("http://127.0.0.1:9/", storage);
    manifest.clear();
    for (int i = 0; i < entries; ++i)
      manifest += "{'content/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) +
                  ".bin','0123456789abcdef0123456789abcdef','" + std::to_string(4096 + i) + "'}\n";
    std::ofstream(storage + "dllfiles.txt", std::ios::binary) << manifest;
    launcher::LoadDll& l = *scene.launcher;
    auto t0 = Clock::now();
    l.LoadServerResourceMap();
    auto t1 = Clock::now();
    l.LoadResourceMap(manifest, l.m_localResDict);
    auto t2 = Clock::now();
    differing = 0;
    for (const auto& [path, entry] : l.m_gameResDict) {
      if (!launcher::LoadDll::IsStoragePath(path)) continue;
      const auto* local = l.m_localResDict.Find(path);
      differing += !(local && local->md5 == entry.md5);
    }
    auto t3 = Clock::now();
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    best[0] = std::min(best[0], ms(t0, t1));
    best[1] = std::min(best[1], ms(t1, t2));
    best[2] = std::min(best[2], ms(t2, t3));
    best[3] = std::min(best[3], ms(t0, t3));
  }
  std::printf(
      "manifest of %d entries (%.1f MB), best of 5: server load %.1f ms, local load %.1f ms, "
      "comparison %.1f ms, total %.1f ms (%zu differ)\n",
      entries, manifest.size() / 1e6, best[0], best[1], best[2], best[3], differing);
}
}  // namespace

int main(int argc, char** argv) {
  int small = 10000, largeMib = 256, largeCount = 4;
  bool manifestOnly = false;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--manifest-only")) manifestOnly = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--small")) small = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--large-mib")) largeMib = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--large-count")) largeCount = std::atoi(argv[i + 1]);
  }
  ManifestFigures(100000);
  if (manifestOnly) return 0;
  DigestFigures(static_cast<size_t>(small), 4096);
  DigestFigures(static_cast<size_t>(largeCount), static_cast<size_t>(largeMib) << 20);
  {
    Tree t;
    for (int i = 0; i < small; ++i) {
      std::string p = "s" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
      fs::create_directories(t.source / fs::path(p).parent_path());
      std::string bytes(4096, static_cast<char>('a' + i % 26));
      std::memcpy(bytes.data(), &i, sizeof i);
      std::ofstream(t.source / p, std::ios::binary) << bytes;
      t.paths.push_back(p);
    }
    Publish(t);
    CompareWithCurl(("files of 4 KiB: " + std::to_string(small)).c_str(), t,
                    static_cast<uint64_t>(small) * 4096);
  }
  {
    Tree t;
    fs::create_directories(t.source);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < largeCount; ++i) {
      std::string p = "big" + std::to_string(i) + ".bin";
      std::ofstream out(t.source / p, std::ios::binary);
      for (int m = 0; m < largeMib; ++m) {
        chunk[0] = static_cast<char>(m);
        chunk[1] = static_cast<char>(i);
        out << chunk;
      }
      t.paths.push_back(p);
    }
    Publish(t);
    CompareWithCurl(
        (std::to_string(largeCount) + " files of " + std::to_string(largeMib) + " MiB").c_str(), t,
        static_cast<uint64_t>(largeCount) * largeMib << 20);
  }
  return 0;
}
