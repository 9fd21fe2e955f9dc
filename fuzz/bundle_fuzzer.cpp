// The bundle container, as the game start reads it: the table, the text assets, the
// "Game.prefab" template. Damaged bytes are a BundleError; the text assets read write
// back into a bundle that reads the same.
#include <vector>

#include "fuzz_input.h"
#include "hotlaunch/platform/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch::platform;
  namespace fuzz = hotlaunch::fuzz;
  std::unique_ptr<AssetBundle> bundle;
  try {
    bundle = AssetBundle::LoadFromMemory(std::string(fuzz::AsText(data, size)));
  } catch (const BundleError&) {
    return 0;
  }
  std::vector<BundleEntry> texts;
  for (const TextAsset* asset : bundle->LoadAllTextAssets())
    texts.push_back({BundleEntryKind::TextAsset, asset->name, std::string(asset->bytes)});
  try {
    bundle->LoadObjectTemplate("Game.prefab");
  } catch (const BundleError&) {
  }
  bundle->Unload();

  auto again = AssetBundle::LoadFromMemory(WriteBundle(texts));
  std::vector<const TextAsset*> read = again->LoadAllTextAssets();
  fuzz::Check(read.size() == texts.size(), "every text asset reads back");
  for (size_t i = 0; i < read.size(); ++i)
    fuzz::Check(read[i]->name == texts[i].name && read[i]->bytes == texts[i].bytes,
                "a text asset reads back as it was written");
  return 0;
}
