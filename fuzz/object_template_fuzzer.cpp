// Object templates as the game start meets them: "Game.prefab" from a bundle, instantiated
// in a scene whose code runtime knows one game class, run for a frame and destroyed.
// Shape errors are TemplateErrors, template JSON errors BundleErrors, failing creation
// steps CodeErrors; none leaves a half-made instance behind. Long runs are expanded
// (fuzz_input.h).
#include "fuzz_input.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/instantiate.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace {
using namespace hotlaunch::platform;
namespace fuzz = hotlaunch::fuzz;

// Walks the fields it was given, so every converted value is read on the game's side.
constexpr const char* kGameModule = R"(
local Main = {}
local function walk(value, depth)
  if type(value) == 'table' and depth < 64 then
    for _, v in pairs(value) do walk(v, depth + 1) end
  end
end
function Main:Awake() walk(self, 0) self:SetText(self.objectName) end
function Main:Start() self.started = true end
hotlaunch.RegisterComponent('Main', Main)
)";

testing::TestHost& Host() {
  static testing::TestHost* host = [] {
    auto* made = new testing::TestHost();
    made->engine().GetCodeRuntime().LoadModule("yFuzz", kGameModule);
    return made;
  }();
  return *host;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::TestHost& host = Host();
  Scene& scene = host.engine().GetScene();
  const size_t components = host.engine().ComponentCount();
  auto bundle = AssetBundle::LoadFromMemory(WriteBundle(
      {{BundleEntryKind::ObjectTemplate, "Game.prefab", fuzz::Expand(fuzz::AsText(data, size))}}));
  try {
    if (const ObjectTemplate* game = bundle->LoadObjectTemplate("Game.prefab")) {
      GameObject& root = Instantiate(scene, *game);
      host.Step();
      scene.Destroy(root);
    }
  } catch (const BundleError&) {
  } catch (const TemplateError&) {
  } catch (const CodeError&) {
  }
  host.Step();
  fuzz::Check(host.engine().ComponentCount() == components, "nothing of the instance is left");
  bundle->Unload();
  host.log().Clear();
  return 0;
}
