// The update pass beside the peers a studio would pick instead, in one run, interleaved:
// curl over one connection, a minimal libcurl client with MD5 and rename, curl --parallel
// and aria2c -j N; on loopback, through the latency rig at 20 and 80 ms round trips, and
// with large files; the signed pass (SHA-256 beside the MD5 of every file, from the same
// streamed bytes) beside the unsigned one; then the first parse of a 100,000-entry manifest
// in a fresh process beside a plain getline split. Prints markdown tables; asserts nothing.
//   update_bench [--reps R] [--small N] [--latency-files N] [--large-mib M] [--large-count K]
//                [--tls-files N] [--tls-in-flight N] [--rig-in-flight N] [--rig-link 20|80|mobile]
//                [--pass-host FILE] [--only small|latency|tls|rig|large|signed|manifest]
// --only rig (root only) runs the packet rig: network namespaces joined by bench/packet_relay;
// there the pass runs twice, fetching one request per file and, with packs on, pieces of the
// tree's packs by range. --rig-link runs one link profile only.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_runner.h"
#include "bench/packet_rig.h"
#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "support/latency_proxy.h"
#include "support/nginx.h"
#include "tools/hotlaunch/publish.h"

namespace fs = std::filesystem;
using namespace hotlaunch;
using bench::Contender;
using Clock = std::chrono::steady_clock;

namespace {
struct Tree {
  platform::testing::TempDir dir;
  fs::path source = dir.path() / "source", tree = dir.path() / "tree", res = dir.path() / "res";
  std::vector<std::pair<std::string, std::string>> files;  // path, md5
  uint64_t bytes = 0;
  bool packs = false;  // publish writes packs of the small files too

  void Add(const std::string& path, const std::string& content) {
    fs::create_directories((source / path).parent_path());
    std::ofstream(source / path, std::ios::binary) << content;
    files.emplace_back(path, platform::Md5Hex(content));
    bytes += content.size();
  }
  // Signed: a key pair made for the run, the public half in `publicKey`.
  void Publish(bool sign = false) {
    tools::PublishOptions options{
        .sourceDir = source.string(), .outDir = tree.string(), .packs = packs};
    if (sign) {
      const platform::Ed25519KeyPair keys = platform::GenerateEd25519KeyPair();
      std::ofstream(dir.path() / "release.key") << keys.privatePem;
      std::ofstream(publicKey) << keys.publicPem;
      options.signKeyFiles = {(dir.path() / "release.key").string()};
      options.product = "bench";
    }
    tools::Publish(options);
    fs::create_directories(res);
    std::ofstream(res / "GameVersion.json") << R"({"ProductID":"bench"})";
  }
  fs::path publicKey = dir.path() / "release.pub";
};

void SmallFiles(Tree& t, int count, bool sign = false) {
  for (int i = 0; i < count; ++i) {
    std::string bytes(4096, static_cast<char>('a' + i % 26));
    std::memcpy(bytes.data(), &i, sizeof i);
    t.Add("s" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin", bytes);
  }
  t.Publish(sign);
}

void LargeFiles(Tree& t, int mib, int count, bool sign = false) {
  fs::create_directories(t.source);
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < count; ++i) {
    std::string path = "big" + std::to_string(i) + ".bin";
    std::ofstream out(t.source / path, std::ios::binary);
    platform::Md5 md5;
    for (int m = 0; m < mib; ++m) {
      chunk[0] = static_cast<char>(m);
      chunk[1] = static_cast<char>(i);
      out << chunk;
      md5.Update(chunk.data(), chunk.size());
    }
    t.files.emplace_back(path, md5.FinishHex());
    t.bytes += static_cast<uint64_t>(mib) << 20;
  }
  t.Publish(sign);
}

// update_bench --pass-host FILE runs another build's update_pass_host (an earlier one, to
// compare before and after a change).
std::string& PassHost() {
  static std::string host = UPDATE_PASS_HOST;
  return host;
}

std::string ReadAll(const std::string& file) {
  std::stringstream s;
  s << std::ifstream(file, std::ios::binary).rdbuf();
  return s.str();
}

// The update pass from an empty storage folder, at 60 frames a second.
Contender Pass(const std::string& name, const Tree& t, std::string base, int inFlight,
               std::string extra = "") {
  return {name,
          [&t, base, inFlight, extra](const fs::path& out) {
            return testsupport::ShellQuote(PassHost()) + " --fps 60 --downloads " +
                   std::to_string(inFlight) + " --base " + base + " --storage " +
                   testsupport::ShellQuote((out / "storage").string()) + " --resources " +
                   testsupport::ShellQuote(t.res.string()) + extra;
          },
          true};
}

std::string ContentUrl(const std::string& base, const std::string& path) {
  return base + "StreamingAssets/" + path;
}

// curl over one connection, or with up to `parallel` transfers at once (-Z). curl does not
// hash what it fetches.
Contender Curl(const std::string& name, const Tree& t, std::string base, int parallel,
               std::string extra = "") {
  return {name, [&t, base, parallel, extra](const fs::path& out) {
            std::ofstream config(out / "curl.cfg");
            for (const auto& [p, md5] : t.files)
              config << "url = \"" << ContentUrl(base, p) << "\"\noutput = \""
                     << (out / "files" / p).string() << "\"\n";
            std::string parallelFlags =
                parallel > 0 ? " -Z --parallel-max " + std::to_string(parallel) : "";
            return "curl -s --create-dirs" + parallelFlags + extra + " -K " +
                   testsupport::ShellQuote((out / "curl.cfg").string());
          }};
}

// aria2c with `jobs` downloads at once, one connection each, every file checked against
// its MD5 (aria2c's own checksum option), as the pass checks it.
Contender Aria2(const std::string& name, const Tree& t, std::string base, int jobs,
                std::string extra = "") {
  return {name, [&t, base, jobs, extra](const fs::path& out) {
            std::ofstream list(out / "aria2.list");
            for (const auto& [p, md5] : t.files)
              list << ContentUrl(base, p) << "\n  dir=" << (out / "files").string()
                   << "\n  out=" << p << "\n  checksum=md5=" << md5 << "\n";
            return "aria2c -q -j " + std::to_string(jobs) +
                   " -x 1 --allow-overwrite=true --auto-file-renaming=false "
                   "--file-allocation=none --max-tries=1 --summary-interval=0 "
                   "--console-log-level=error" +
                   extra + " -i " + testsupport::ShellQuote((out / "aria2.list").string());
          }};
}

// libcurl on one handle, MD5 on the way, rename into place.
Contender Minimal(const std::string& name, const Tree& t, std::string base) {
  return {name, [&t, base](const fs::path& out) {
            std::ofstream list(out / "list");
            for (const auto& [p, md5] : t.files)
              list << ContentUrl(base, p) << "\t" << (out / "files" / p).string() << "\t" << md5
                   << "\n";
            return testsupport::ShellQuote(MINIMAL_FETCH) + " " +
                   testsupport::ShellQuote((out / "list").string());
          }};
}

void SmallOnLoopback(int count, int reps) {
  Tree t;
  SmallFiles(t, count);
  testsupport::Nginx nginx(t.tree);
  const std::string b = nginx.Base();
  std::vector<Contender> c = {Pass("update pass, 1 in flight", t, b, 1),
                              Pass("update pass, 4 in flight", t, b, 4),
                              Pass("update pass, 16 in flight", t, b, 16),
                              Curl("curl, one connection", t, b, 0),
                              Minimal("minimal libcurl client (MD5 + rename)", t, b),
                              Curl("curl --parallel-max 4", t, b, 4),
                              Aria2("aria2c -j 4", t, b, 4),
                              Curl("curl --parallel-max 16", t, b, 16),
                              Aria2("aria2c -j 16", t, b, 16)};
  c[0].against = {"curl, one connection", "minimal libcurl client (MD5 + rename)"};
  c[1].against = {"curl --parallel-max 4", "aria2c -j 4"};
  c[2].against = {"curl --parallel-max 16", "aria2c -j 16"};
  bench::Compare(std::to_string(count) + " files of 4 KiB on loopback (nginx), 60 fps", c, reps,
                 count, "files/s");
}

void SmallWithLatency(int count, int reps) {
  // The one-by-one pass pays a round trip per file: it fetches a tenth of the files, and
  // the ratio is taken on files per second.
  const int oneByOne = std::max(20, count / 10);
  Tree t, few;
  SmallFiles(t, count);
  SmallFiles(few, oneByOne);
  testsupport::Nginx nginx(t.tree), nginxFew(few.tree);
  for (int roundTripMs : {20, 80}) {
    const auto oneWay = std::chrono::microseconds(roundTripMs * 500);
    testsupport::LatencyProxy proxy(nginx.port(), {.oneWay = oneWay});
    testsupport::LatencyProxy proxyFew(nginxFew.port(), {.oneWay = oneWay});
    const std::string b = proxy.Base();
    std::vector<Contender> c = {Pass("update pass, 16 in flight", t, b, 16),
                                Curl("curl --parallel-max 16", t, b, 16),
                                Aria2("aria2c -j 16", t, b, 16)};
    auto f = bench::Compare(std::to_string(count) + " files of 4 KiB, round trip " +
                                std::to_string(roundTripMs) + " ms, 16 in flight",
                            c, reps, count, "files/s");
    std::vector<Contender> one = {Pass("update pass, 1 in flight", few, proxyFew.Base(), 1)};
    auto g = bench::Compare(std::to_string(oneByOne) + " files of 4 KiB, round trip " +
                                std::to_string(roundTripMs) + " ms, one by one",
                            one, std::min(reps, 2), oneByOne, "files/s");
    const double rate16 = count / bench::Median(f[0].seconds);
    const double rate1 = oneByOne / bench::Median(g[0].seconds);
    std::printf("  update pass, 16 in flight / one by one (files/s): %.1fx\n", rate16 / rate1);
  }
}

// The trust a phone has: the system's certificates, with the host's own CA among them (as a
// studio with a private CA would ship it), so every store built from it parses the whole
// bundle.
std::string SystemBundleWith(const fs::path& dir, const std::string& caFile) {
  const fs::path bundle = dir / "bundle.pem";
  std::ofstream(bundle, std::ios::binary)
      << ReadAll("/etc/ssl/certs/ca-certificates.crt") << ReadAll(caFile);
  return bundle.string();
}

// 64 in flight over TLS on loopback, HTTP/1.1 (a connection per file in flight) and HTTP/2
// (one connection), beside curl --parallel and aria2c with the same trust.
void SmallOverTls(int count, int inFlight, int reps) {
  Tree t;
  SmallFiles(t, count);
  testsupport::Nginx nginx(t.tree, {.tls = true});
  const std::string ca = SystemBundleWith(t.dir.path(), nginx.CaFile());
  const std::string caArg = " --ca-file " + testsupport::ShellQuote(ca);
  const std::string n = std::to_string(inFlight);
  for (bool h2 : {false, true}) {
    const std::string b = h2 ? nginx.TlsBase() : nginx.Tls11Base();
    const std::string proto = h2 ? "HTTP/2" : "HTTP/1.1";
    std::vector<Contender> c = {
        Pass("update pass, " + n + " in flight", t, b, inFlight, caArg),
        Curl("curl --parallel-max " + n, t, b, inFlight,
             " --cacert " + testsupport::ShellQuote(ca) + (h2 ? " --http2" : " --http1.1")),
        Aria2("aria2c -j " + n, t, b, inFlight,
              " --ca-certificate=" + testsupport::ShellQuote(ca))};
    bench::Compare(std::to_string(count) + " files of 4 KiB over TLS (" + proto +
                       ") on loopback (nginx), " + n + " in flight, 60 fps",
                   c, reps, count, "files/s");
  }
}

// Through the packet rig over TLS: the pass, curl --parallel (HTTP/1.1 and HTTP/2) and
// aria2c (HTTP/1.1), each run on the client's side of the relay, for each link profile.
void SmallThroughPacketRig(int count, int inFlight, int reps, const std::string& only) {
  Tree t;
  t.packs = true;  // the single files stay beside them, as every peer fetches them
  SmallFiles(t, count);
  const bench::LinkProfile links[] = {
      {"20 ms round trip, 400 Mbit/s", 20, 400, 0},
      {"80 ms round trip, 400 Mbit/s", 80, 400, 0},
      {"mobile: 100 ms round trip, 20 Mbit/s, 1 % loss", 100, 20, 1},
  };
  const std::string n = std::to_string(inFlight);
  for (const bench::LinkProfile& link : links) {
    if (!only.empty() && link.name.find(only == "mobile" ? "mobile" : only + " ms") != 0) continue;
    bench::PacketRig rig(link);
    auto nginx = rig.InServer([&] {
      return std::make_unique<testsupport::Nginx>(
          t.tree, testsupport::Nginx::Options{.tls = true, .address = rig.ServerAddress()});
    });
    const std::string ca = nginx->CaFile();
    const std::string caArg = " --ca-file " + testsupport::ShellQuote(ca);
    auto onClient = [&rig](Contender c) {
      auto inner = c.command;
      c.command = [inner, prefix = rig.OnClient()](const fs::path& out) {
        return prefix + inner(out);
      };
      return c;
    };
    for (bool h2 : {false, true}) {
      const std::string b = h2 ? nginx->TlsBase() : nginx->Tls11Base();
      const std::string proto = h2 ? "HTTP/2" : "HTTP/1.1";
      std::vector<Contender> c = {
          onClient(Pass("update pass, " + n + " in flight", t, b, inFlight, caArg)),
          onClient(Pass("update pass with packs, " + n + " in flight", t, b, inFlight,
                        caArg + " --packs")),
          onClient(
              Curl("curl --parallel-max " + n, t, b, inFlight,
                   " --cacert " + testsupport::ShellQuote(ca) + (h2 ? " --http2" : " --http1.1")))};
      if (!h2)  // aria2c speaks HTTP/1.1 only
        c.push_back(onClient(Aria2("aria2c -j " + n, t, b, inFlight,
                                   " --ca-certificate=" + testsupport::ShellQuote(ca))));
      auto f =
          bench::Compare(std::to_string(count) + " files of 4 KiB over TLS (" + proto +
                             ") through the packet rig, " + link.name + ", " + n + " in flight",
                         c, reps, count, "files/s", [&rig] { return rig.ConnectionsSoFar(); });
      if (!f[0].firstByteMs.empty())
        std::printf("  update pass: first content byte after %.1f round trips (median)\n",
                    bench::Median(f[0].firstByteMs) / link.roundTripMs);
      const double floorSeconds = static_cast<double>(t.bytes) * 8 / (link.rateMbit * 1e6);
      std::printf("  the link's floor for the bytes alone: %.0f files/s\n", count / floorSeconds);
      // The floor a pass can reach: the bytes at the link's rate, and the round trips no
      // transfer can overlap (connection, TLS, version file, manifest).
      const double passFloor = floorSeconds + 4 * link.roundTripMs / 1000.0;
      for (size_t i = 0; i < 2; ++i)
        std::printf("  %s: %.2fx the floor of bytes / rate + 4 round trips (%.3f s)\n",
                    c[i].name.c_str(), bench::Median(f[i].seconds) / passFloor, passFloor);
    }
    std::printf("\nrelay (every run of this profile):\n%s", rig.RelayReport().c_str());
  }
}

void Large(int mib, int count, int reps) {
  Tree t;
  LargeFiles(t, mib, count);
  testsupport::Nginx nginx(t.tree);
  const std::string b = nginx.Base();
  std::string sources;
  for (const auto& [p, md5] : t.files)
    sources += " " + testsupport::ShellQuote((t.tree / p).string());
  std::vector<Contender> c = {
      Pass("update pass, 4 in flight", t, b, 4),
      Pass("update pass, 1 in flight", t, b, 1),
      Curl("curl to disk, one connection", t, b, 0),
      Curl("curl --parallel-max 4", t, b, 4),
      Aria2("aria2c -j 4", t, b, 4),
      {"curl to disk, then sync",
       [&t, b](const fs::path& out) {
         return "sh -c " + testsupport::ShellQuote(Curl("", t, b, 0).command(out) + " && sync");
       }},
      {"md5sum of the files (no transfer)",
       [sources](const fs::path&) { return "md5sum" + sources; }}};
  c[0].against = {"curl to disk, one connection", "curl --parallel-max 4", "aria2c -j 4",
                  "curl to disk, then sync"};
  c[1].against = {"curl to disk, one connection", "md5sum of the files (no transfer)"};
  bench::Compare(std::to_string(count) + " files of " + std::to_string(mib) +
                     " MiB on loopback (nginx), 60 fps; the pass syncs the disk once at the end",
                 c, reps, static_cast<double>(t.bytes) / 1e6, "MB/s");
}

// The digests alone, in this process, fed as the download handler feeds them: the MD5 of
// the unsigned pass, and the MD5 with the SHA-256 of a signed release, side by side.
void DigestFigures(size_t files, size_t fileBytes, int reps) {
  std::string piece(std::min<size_t>(fileBytes, 1 << 20), '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + (i >> 9));
  std::vector<double> seconds[2];
  for (int round = 0; round < reps; ++round)
    for (int withSha = 0; withSha < 2; ++withSha) {
      auto started = Clock::now();
      for (size_t f = 0; f < files; ++f) {
        platform::BackgroundDigests digests(withSha == 1);
        for (size_t at = 0; at < fileBytes; at += piece.size())
          digests.Update(piece.data(), std::min(piece.size(), fileBytes - at));
        (void)digests.Finish();
      }
      seconds[withSha].push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
  const double mb = static_cast<double>(files) * static_cast<double>(fileBytes) / 1e6;
  std::printf(
      "\ndigests of %zu x %zu bytes, %d runs interleaved, median: MD5 %.3f s (%.0f MB/s), "
      "MD5 + SHA-256 %.3f s (%.0f MB/s), ratio %.2fx\n",
      files, fileBytes, reps, bench::Median(seconds[0]), mb / bench::Median(seconds[0]),
      bench::Median(seconds[1]), mb / bench::Median(seconds[1]),
      bench::Median(seconds[1]) / bench::Median(seconds[0]));
}

// The pass taking a signed release beside the same pass unsigned and curl.
void SignedBesideUnsigned(Tree& t, const std::string& title, double work, const char* unit,
                          int reps) {
  testsupport::Nginx nginx(t.tree);
  const std::string b = nginx.Base();
  std::vector<Contender> c = {
      Pass("update pass, unsigned", t, b, 1),
      Pass("update pass, signed", t, b, 1,
           " --release-key " + testsupport::ShellQuote(t.publicKey.string())),
      Curl("curl, one connection", t, b, 0)};
  c[0].against = {"curl, one connection"};
  c[1].against = {"update pass, unsigned", "curl, one connection"};
  bench::Compare(title, c, reps, work, unit);
}

void Signed(int small, int mib, int largeCount, int reps) {
  DigestFigures(static_cast<size_t>(small), 4096, reps);
  DigestFigures(static_cast<size_t>(largeCount), static_cast<size_t>(mib) << 20, reps);
  {
    Tree t;
    SmallFiles(t, small, true);
    SignedBesideUnsigned(t, std::to_string(small) + " files of 4 KiB, signed and unsigned", small,
                         "files/s", reps);
  }
  Tree t;
  LargeFiles(t, mib, largeCount, true);
  SignedBesideUnsigned(
      t,
      std::to_string(largeCount) + " files of " + std::to_string(mib) + " MiB, signed and unsigned",
      static_cast<double>(t.bytes) / 1e6, "MB/s", reps);
}

// --- the manifest, in a fresh process each time ---
std::string ManifestText(int entries) {
  std::string manifest;
  for (int i = 0; i < entries; ++i)
    manifest += "{'content/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) +
                ".bin','0123456789abcdef0123456789abcdef','" + std::to_string(4096 + i) + "'}\n";
  return manifest;
}

// Child: the bytes in memory first, then only the parse is timed.
int ParseOnce(const std::string& file, bool withDigest) {
  platform::testing::TestHost host;
  host.resources().Set("GameVersion", "{}");
  auto scene = launcher::BuildStartScene(host.engine().GetScene());
  host.Step();
  const std::string storage = host.engine().Application().persistentDataPath + "/";
  launcher::LoadDll::SetUpdateLocations("http://127.0.0.1:9/", storage);
  const std::string text = ReadAll(file);
  launcher::LoadDll& l = *scene.launcher;
  auto t0 = Clock::now();
  if (withDigest) {
    // The pass's own step: the MD5 against the version line beside the parse. It reads the
    // bytes from storage (the pass has them in memory: this costs a little more).
    std::ofstream(storage + "dllfiles.txt", std::ios::binary) << text;
    t0 = Clock::now();
    l.LoadServerResourceMap(platform::Md5Hex(text));
  } else {
    l.LoadResourceMap(text, l.m_gameResDict);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("parse %.3f ms, %zu entries\n", ms, l.m_gameResDict.size());
  return 0;
}

// Child: the peer, a plain getline split of the same bytes in memory.
int GetlineOnce(const std::string& file) {
  const std::string text = ReadAll(file);
  auto t0 = Clock::now();
  std::istringstream in(text);
  std::vector<std::array<std::string, 3>> rows;
  for (std::string line; std::getline(in, line);) {
    std::array<std::string, 3> row;
    std::istringstream fields(line);
    for (std::string& f : row) std::getline(fields, f, ',');
    rows.push_back(std::move(row));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("parse %.3f ms, %zu entries\n", ms, rows.size());
  return 0;
}

void ManifestFigures(const char* self, int entries, int reps) {
  platform::testing::TempDir dir;
  const std::string file = (dir.path() / "dllfiles.txt").string();
  std::ofstream(file, std::ios::binary) << ManifestText(entries);
  const std::string me = testsupport::ShellQuote(self), f = testsupport::ShellQuote(file);
  struct Side {
    std::string name, command;
    std::vector<double> ms;
  };
  std::vector<Side> sides = {{"manifest parse (in memory)", me + " --parse-once " + f, {}},
                             {"parse with its MD5 check beside it", me + " --load-once " + f, {}},
                             {"plain getline split (in memory)", me + " --getline-once " + f, {}}};
  for (int rep = 0; rep < reps; ++rep)
    for (Side& s : sides) {
      bench::ChildRun r = bench::RunChild(s.command);
      s.ms.push_back(std::atof(r.out.c_str() + 6));
    }
  std::printf(
      "\n### first parse of a %d-entry manifest in a fresh process\n\n%d runs each, "
      "interleaved; median [min – max]\n\n| side | ms |\n|---|---|\n",
      entries, reps);
  for (const Side& s : sides)
    std::printf("| %s | %.1f [%.1f – %.1f] |\n", s.name.c_str(), bench::Median(s.ms),
                bench::Min(s.ms), bench::Max(s.ms));
  std::printf("\nratios: getline split / parse: %.2fx; getline split / parse with MD5: %.2fx\n",
              bench::Median(sides[2].ms) / bench::Median(sides[0].ms),
              bench::Median(sides[2].ms) / bench::Median(sides[1].ms));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--parse-once")) return ParseOnce(argv[2], false);
  if (argc == 3 && !std::strcmp(argv[1], "--load-once")) return ParseOnce(argv[2], true);
  if (argc == 3 && !std::strcmp(argv[1], "--getline-once")) return GetlineOnce(argv[2]);
  int reps = 3, small = 10000, latencyFiles = 2000, largeMib = 256, largeCount = 4, tlsFiles = 2000,
      tlsInFlight = 64, rigInFlight = 16;
  std::string only, rigLink;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--small")) small = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--latency-files")) latencyFiles = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--large-mib")) largeMib = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--large-count")) largeCount = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--tls-files")) tlsFiles = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--tls-in-flight")) tlsInFlight = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rig-in-flight")) rigInFlight = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rig-link")) rigLink = argv[i + 1];
    if (!std::strcmp(argv[i], "--pass-host")) PassHost() = argv[i + 1];
  }
  auto want = [&](const char* section) { return only.empty() || only == section; };
  if (want("manifest")) ManifestFigures(argv[0], 100000, std::max(reps, 5));
  if (want("small")) SmallOnLoopback(small, reps);
  if (want("latency")) SmallWithLatency(latencyFiles, reps);
  if (want("tls")) SmallOverTls(tlsFiles, tlsInFlight, reps);
  // Needs root: network namespaces and a relay between them.
  if (only == "rig") SmallThroughPacketRig(latencyFiles, rigInFlight, reps, rigLink);
  if (want("large")) Large(largeMib, largeCount, reps);
  if (want("signed")) Signed(small, largeMib, largeCount, reps);
  return 0;
}
