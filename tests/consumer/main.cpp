// A studio's own program on the installed library: a test engine with the start scene
// run for a few frames, and one call of game code through the launcher's interface.
#include <cstdio>
#include <string>

#include "hotlaunch/gameapi/game_api.h"
#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/ports/testing/test_host.h"

// The cipher's pair is the launcher's own business, not a definition of its consumers.
#if defined(HOTLAUNCH_AES_KEY) || defined(HOTLAUNCH_AES_IV)
#error "the asset cipher's key or vector reached a consumer of the library"
#endif

int main() {
  using namespace hotlaunch;
  platform::testing::TestHost host;
  host.resources().Set("GameVersion", R"({"VersionCode":"1.0.0","FormalSdk":false})");
  launcher::StartScene scene = launcher::BuildStartScene(host.engine().GetScene());
  host.Step(5);
  std::printf("label: %s\n", scene.label->text().c_str());

  platform::CodeRuntime& runtime = host.engine().GetCodeRuntime();
  gameapi::BindGameApi(runtime);
  platform::CodeValue digest = runtime.Evaluate("return B_PhpApi.ToMD5('abc')");
  std::printf("md5: %s\n", digest.String() ? digest.String()->c_str() : "(not text)");
}
