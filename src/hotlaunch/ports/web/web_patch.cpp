// The web build takes whole bundles only: it fetches them straight into memory and keeps
// no earlier release to patch against, so it has no patch codec.
#include "hotlaunch/platform/patch.h"

namespace hotlaunch::platform {

std::string MakePatch(std::string_view, std::string_view, int) {
  throw PatchError("patch: the web build makes no patches");
}

std::unique_ptr<PatchApplier> NewPatchApplier(std::string_view, char*, size_t) {
  throw PatchError("patch: the web build applies no patches (it fetches whole files)");
}

}  // namespace hotlaunch::platform
