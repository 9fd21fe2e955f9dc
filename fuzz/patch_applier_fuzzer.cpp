// The patch applier, as the update pass feeds it a patch from the content host: a reference
// (the old file) and an output of the new file's size, the patch in pieces as they arrive.
// The first byte chooses the run: odd, the rest is cut into a reference and a target, a
// patch is made between them and must rebuild the target exactly; even, the rest is a
// reference length, an output size and the patch bytes, and any PatchError is fine but
// nothing may be written past the output. Long runs are expanded (fuzz_input.h).
#include <vector>

#include "fuzz_input.h"
#include "hotlaunch/platform/patch.h"

namespace {
using namespace hotlaunch;

// Feeds `patch` in pieces whose sizes come from `sizes`; PatchError ends it.
bool Apply(platform::PatchApplier& applier, std::string_view patch, std::string_view sizes) {
  try {
    for (size_t at = 0, i = 0; at < patch.size(); ++i) {
      const size_t piece =
          1 + (sizes.empty() ? patch.size() : static_cast<uint8_t>(sizes[i % sizes.size()]) * 97u);
      applier.Feed(patch.substr(at, piece));
      at += piece;
    }
  } catch (const platform::PatchError&) {
    return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const bool roundTrip = data[0] & 1;
  const std::string rest = fuzz::Expand(fuzz::AsText(data + 6, size - 6), 1u << 20);
  const size_t cut = (size_t{data[1]} << 8 | data[2]) % (rest.size() + 1);
  const std::string_view reference(rest.data(), cut);
  if (roundTrip) {
    const std::string_view target = std::string_view(rest).substr(cut);
    const std::string patch = platform::MakePatch(reference, target, 1 + data[3] % 3);
    std::vector<char> output(target.size());
    auto applier = platform::NewPatchApplier(reference, output.data(), output.size());
    fuzz::Check(Apply(*applier, patch, fuzz::AsText(data + 4, 2)), "a patch made here applies");
    fuzz::Check(applier->Complete() && applier->Produced() == target.size() &&
                    std::string_view(output.data(), output.size()) == target,
                "the patch rebuilds its target");
    return 0;
  }
  const size_t outputSize = (size_t{data[3]} << 12 | size_t{data[4]} << 4) % (4u << 20);
  // Guard bytes after the output show a write past its end.
  std::vector<char> output(outputSize + 64, '\x5a');
  auto applier = platform::NewPatchApplier(reference, output.data(), outputSize);
  Apply(*applier, std::string_view(rest).substr(cut), fuzz::AsText(data + 5, 1));
  fuzz::Check(applier->Produced() <= outputSize, "the output is never overrun");
  for (size_t i = outputSize; i < output.size(); ++i)
    fuzz::Check(output[i] == '\x5a', "nothing is written past the output");
  return 0;
}
