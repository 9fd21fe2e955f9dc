// Patches beside whole files, in one run: a bundle of 256 MiB with 1 % of its bytes
// changed, brought up to date by the update pass against nginx once whole and once with
// patches on (bytes over the wire, time, peak RSS), and the patch publish wrote beside the
// one "zstd --patch-from" makes by hand from the same pair at the same level. Prints
// figures; asserts nothing.
//   patch_bench [--mib M] [--level L]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_runner.h"
#include "hotlaunch/ports/portable/files.h"
#include "support/nginx.h"
#include "support/process.h"
#include "tools/hotlaunch/publish.h"

namespace fs = std::filesystem;
using namespace hotlaunch;
using Clock = std::chrono::steady_clock;

namespace {
// Builds a shell command line and runs nothing itself. The caller hands it to RunChild, so both
// paths are quoted for the shell. The two measured passes differ only in their storage folder and
// the --patches flag. The pass's stderr is discarded, which leaves the exit code as the sign of a
// failure.
std::string Pass(const testsupport::Nginx& nginx, const fs::path& storage, const fs::path& res,
                 bool patches) {
  return testsupport::ShellQuote(UPDATE_PASS_HOST) + " --base " + nginx.Base() + " --storage " +
         testsupport::ShellQuote(storage.string()) + " --resources " +
         testsupport::ShellQuote(res.string()) + (patches ? " --patches" : "") + " 2>/dev/null";
}
}  // namespace

int main(int argc, char** argv) {
  int mib = 256, level = 9;
  // Options are read as flag and value pairs. A last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--level")) level = std::atoi(argv[i + 1]);
  }
  // Declared before nginx, so it is destroyed after it: the server is gone before the folder it
  // serves.
  platform::testing::TempDir dir;
  const fs::path source = dir.path() / "source", tree = dir.path() / "tree",
                 res = dir.path() / "res";
  fs::create_directories(source);
  fs::create_directories(res);
  std::ofstream(res / "GameVersion.json") << "{}";

  // Version 1: bytes that do not compress, as an encrypted bundle's.
  const size_t size = static_cast<size_t>(mib) << 20;
  std::string v1(size, '\0');
  // The fixed seed makes both versions the same in every run with the same --mib.
  std::mt19937_64 random(1);
  // The size is a whole number of MiB, so steps of 8 bytes fill it without a tail.
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t r = random();
    std::memcpy(v1.data() + i, &r, 8);
  }
  // Version 2: 1 % of the bytes changed, in 256 runs spread over the file.
  std::string v2 = v1;
  // For 256 MiB: 268435456 / 100 / 256 gives runs of 10485 bytes, 2684160 bytes in all.
  const size_t runs = 256, runBytes = size / 100 / runs;
  for (size_t k = 0; k < runs; ++k) {
    // Each run stays inside its own slot of size / runs bytes (1 MiB by default). The random
    // offset is below the slot length minus the run length, so runs neither overlap nor pass the
    // end of the file.
    const size_t at = (size / runs) * k + (random() % (size / runs - runBytes));
    for (size_t i = 0; i < runBytes; ++i) v2[at + i] = static_cast<char>(random());
  }
  platform::WriteFileAtomically((source / "bundle.unity3d").string(), v1);
  tools::PublishOptions options{.sourceDir = source.string(), .outDir = tree.string()};
  options.patchesFrom = 1;
  options.patchLevel = level;
  tools::Publish(options);

  testsupport::Nginx nginx(tree);
  const fs::path whole = dir.path() / "whole", patched = dir.path() / "patched";
  // Installs version 1 and is not measured. Without it the later passes would have nothing to
  // update, hence the early exit.
  if (bench::RunChild(Pass(nginx, whole, res, false)).exitCode != 0) return 1;
  // Copied before the second publish, so that both measured passes start from the same installed
  // version 1.
  fs::copy(whole, patched, fs::copy_options::recursive);

  platform::WriteFileAtomically((source / "bundle.unity3d").string(), v2);
  // The clock starts after the new bundle is written, but covers all of Publish, not just the
  // making of the patch.
  auto published = Clock::now();
  tools::PublishSummary summary = tools::Publish(options);
  const double publishSeconds = std::chrono::duration<double>(Clock::now() - published).count();

  int64_t before = nginx.BytesSent();
  bench::ChildRun w = bench::RunChild(Pass(nginx, whole, res, false));
  const int64_t wholeBytes = nginx.BytesSent() - before;
  // The counter is read afresh so that the whole-file pass's bytes are not charged to the patched
  // one.
  before = nginx.BytesSent();
  bench::ChildRun p = bench::RunChild(Pass(nginx, patched, res, true));
  const int64_t patchBytes = nginx.BytesSent() - before;
  // Compared after both passes, outside their timings. A mismatch shows up only as DIFFER in the
  // output, as the exit code stays 0.
  const bool same = platform::ReadFile((patched / "bundle.unity3d").string()) == v2 &&
                    platform::ReadFile((whole / "bundle.unity3d").string()) == v2;

  // The same pair, by hand.
  const fs::path oldFile = dir.path() / "v1.bin", newFile = dir.path() / "v2.bin",
                 cliPatch = dir.path() / "cli.zst";
  platform::WriteFileAtomically(oldFile.string(), v1);
  platform::WriteFileAtomically(newFile.string(), v2);
  auto cliStarted = Clock::now();
  testsupport::ProcessResult cli =
      testsupport::RunCommand("zstd -q -f -" + std::to_string(level) +
                              " --patch-from=" + testsupport::ShellQuote(oldFile.string()) + " " +
                              testsupport::ShellQuote(newFile.string()) + " -o " +
                              testsupport::ShellQuote(cliPatch.string()));
  const double cliSeconds = std::chrono::duration<double>(Clock::now() - cliStarted).count();
  // -1 marks a failed zstd command; the ratio printed at the end is then 0.000.
  const int64_t cliBytes = cli.exitCode == 0 ? platform::FileLength(cliPatch.string()) : -1;

  std::printf("bundle of %d MiB, 1%% of its bytes changed (%zu runs of %zu bytes), level %d\n", mib,
              runs, runBytes, level);
  std::printf(
      "  whole-file pass: %10lld bytes over the wire  %7.3f s  peak RSS %6.1f MiB  exit %d\n",
      static_cast<long long>(wholeBytes), w.seconds, w.maxRssKib / 1024.0, w.exitCode);
  std::printf(
      "  patched pass:    %10lld bytes over the wire  %7.3f s  peak RSS %6.1f MiB  exit %d\n",
      static_cast<long long>(patchBytes), p.seconds, p.maxRssKib / 1024.0, p.exitCode);
  // The floor of 1 avoids a division by zero if the patched pass sent nothing. A time ratio above
  // 1 means the patched pass was faster.
  std::printf(
      "  ratio (whole / patched): bytes %.1fx, time %.2fx; results %s\n",
      static_cast<double>(wholeBytes) / static_cast<double>(std::max<int64_t>(patchBytes, 1)),
      w.seconds / p.seconds, same ? "identical" : "DIFFER");
  // A ratio above 1 means the published patch is larger than the one made by hand.
  std::printf(
      "  patch: publish %lld bytes in %.1f s; zstd --patch-from by hand %lld bytes in %.1f s"
      " (ratio %.3f)\n",
      static_cast<long long>(summary.patchBytes), publishSeconds, static_cast<long long>(cliBytes),
      cliSeconds,
      cliBytes > 0 ? static_cast<double>(summary.patchBytes) / static_cast<double>(cliBytes) : 0.0);
  return 0;
}
