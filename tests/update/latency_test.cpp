// The latency rig between the launcher and nginx: every byte held a one-way time, so a
// request costs at least a round trip; with files in flight the round trips overlap.
#include <gtest/gtest.h>

#include <chrono>

#include "support/latency_proxy.h"
#include "support/nginx.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using test::Content;
using test::UpdateHost;
using Clock = std::chrono::steady_clock;

// The time of one pass over `files` small files through the proxy.
double PassSeconds(int inFlight, std::chrono::milliseconds oneWay, int files) {
  Content c;
  for (int i = 0; i < files; ++i)
    c.Set("r/" + std::to_string(i) + ".bin", std::string(500 + i, 'r'));
  c.Publish();
  testsupport::Nginx nginx(c.tree);
  testsupport::LatencyProxy proxy(nginx.port(), {.oneWay = oneWay});
  LoadDll::DownloadsInFlight = inFlight;
  UpdateHost h(proxy.Base());
  auto started = Clock::now();
  EXPECT_TRUE(h.RunPass());
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(h.exceptions, 0);
  h.ExpectStorageMatches(c);
  return seconds;
}

TEST(LatencyRigTest, EveryRequestCostsARoundTripUnlessTheyOverlap) {
  constexpr auto kOneWay = std::chrono::milliseconds(40);
  constexpr int kFiles = 12;
  // One by one: the version file, the manifest and each file take a round trip at least.
  const double oneByOne = PassSeconds(1, kOneWay, kFiles);
  EXPECT_GE(oneByOne, (kFiles + 2) * 2 * 0.040);
  // Twelve in flight: the files' round trips overlap, so the pass takes fewer round trips
  // than it has files; the bound below holds on any machine (no speed is assumed).
  const double together = PassSeconds(kFiles, kOneWay, kFiles);
  EXPECT_GE(together, 3 * 2 * 0.040);
  std::printf("round trip 80 ms, %d files: one by one %.2f s, all in flight %.2f s\n", kFiles,
              oneByOne, together);
}

TEST(LatencyRigTest, BandwidthCapHoldsBytesBack) {
  Content c;
  c.Set("big.bin", std::string(200'000, 'b'));
  c.Publish();
  testsupport::Nginx nginx(c.tree);
  testsupport::LatencyProxy proxy(nginx.port(), {.oneWay = {}, .bytesPerSecond = 400'000});
  UpdateHost h(proxy.Base());
  auto started = Clock::now();
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  for (const auto& line : h.host.log().lines())
    if (line.level != platform::LogLevel::Info) ADD_FAILURE() << line.text;
  h.ExpectStorageMatches(c);
  // 200 kB at 400 kB/s: every piece but the last (at most 64 KiB) waits its share first.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - started).count(),
            (200'000.0 - 65'536) / 400'000);
}

}  // namespace
}  // namespace hotlaunch::update
