// The frame loop's cost per frame with many idle components (components whose Update does
// nothing), and with the launcher's own frame step among them.
#include <benchmark/benchmark.h>

#include "hotlaunch/platform/component.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace {
using hotlaunch::platform::Component;
using hotlaunch::platform::testing::TestHost;

class Idle : public Component {
 public:
  void Update() override {}
};

void BM_FrameWithIdleComponents(benchmark::State& state) {
  TestHost host;
  auto& scene = host.engine().GetScene();
  for (int64_t i = 0; i < state.range(0); ++i) scene.CreateGameObject("idle").AddComponent<Idle>();
  host.Step();  // Start runs on the first frame
  for (auto _ : state) host.engine().RunFrame(TestHost::kFrameSeconds);
  state.counters["components"] = static_cast<double>(state.range(0));
  state.counters["ns_per_component"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameWithIdleComponents)->Arg(0)->Arg(1000)->Arg(10000);
}  // namespace

BENCHMARK_MAIN();
