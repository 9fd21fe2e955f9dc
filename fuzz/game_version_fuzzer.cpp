// The build version record ("GameVersion.json"): bad text is a GameVersionError, nothing
// else; long runs are expanded (fuzz_input.h).
#include "fuzz_input.h"
#include "hotlaunch/buildinfo/b_game_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  try {
    buildinfo::B_GameVersion v =
        buildinfo::ParseGameVersion(fuzz::Expand(fuzz::AsText(data, size)));
    (void)buildinfo::ToString(v.GameBuildType);
    (void)buildinfo::ToString(v.GameEnvType);
  } catch (const buildinfo::GameVersionError&) {
  }
  return 0;
}
