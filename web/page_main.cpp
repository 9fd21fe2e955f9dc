// The launcher in a page: the start scene on the web host, the web-shell launch (the
// bundles straight into memory), and its state handed to the page's script (page.js),
// which draws the loading screen and plays the native side: it sends OnSdkInitSuccess.
#include <emscripten.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "hotlaunch/buildinfo/b_game_version.h"
#include "hotlaunch/gameapi/game_api.h"
#include "hotlaunch/launcher/simple_match.h"
#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/web/web_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"
#include "web/page_state.h"

namespace {
using namespace hotlaunch;

// The page lives on after main returns; so do these.
std::optional<platform::WebHost> host;
std::optional<web::PageState> pageState;

// The browser compiles each function of the wasm when it is first called. The launch's own
// pieces (JSON, digests, the cipher, zlib, the code runtime) are called once here, while
// the page waits for the SDK, so that the launch does not wait for their compilation.
void WarmUp(platform::Engine& engine) {
  const platform::JsonValue json = platform::ParseJson(R"({"a":[1,2.5,"x"],"b":{"c":true}})");
  const std::string text = platform::WriteJson(json);
  (void)platform::Md5Hex(text);
  (void)platform::Sha256Hex(text);
  const std::string key(16, 'k');
  (void)platform::AesCbcDecrypt(key, key, platform::AesCbcEncrypt(key, key, text));
  (void)platform::InflateZlib(platform::DeflateZlib(text), 4096, 1 << 20);
  (void)platform::Base64Decode(platform::Base64Encode(text));
  (void)engine.GetCodeRuntime().Evaluate(
      "local t = {} for i = 1, 10 do t[i] = tostring(i) end "
      "return table.concat(t)");
}

void Refit() {
  platform::GameObject* canvas = host->engine().GetScene().Find("Canvas");
  if (auto* match = canvas ? canvas->GetComponent<launcher::SimpleMatch>() : nullptr) match->Fit();
  if (pageState) pageState->Publish();
}
}  // namespace

// clang-format off
EM_JS(void, hotlaunch_page_failed, (const char* text), {
  const page = Module["hotlaunchPage"];
  if (page && page.onFailure) page.onFailure(UTF8ToString(text));
});
// clang-format on

extern "C" {
// The native side's messages: the page's script calls it as the web shell's SDK answers.
EMSCRIPTEN_KEEPALIVE void hotlaunch_page_send_message(const char* object, const char* method,
                                                      const char* text) {
  if (host) host->engine().SendMessage(object, method, text);
}
}

int main() {
  // The web shell runs the SDK of the desktop: no publisher SDK is there to ask.
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  host.emplace(platform::WebHostOptions{});
  launcher::StartScene scene;
  try {
    scene = launcher::BuildStartScene(host->engine().GetScene());
  } catch (const std::exception& e) {
    platform::LogError(std::string("cannot start: ") + e.what());
    hotlaunch_page_failed((std::string("cannot start: ") + e.what()).c_str());
    return 0;
  }
  gameapi::BindGameApi(host->engine().GetCodeRuntime());
  WarmUp(host->engine());
  pageState.emplace(host->engine(), *scene.launcher, *scene.label);
  host->AfterNetworkPhase([] { pageState->Observe(); });
  host->AfterFrame([] { pageState->Publish(); });
  host->OnResize(Refit);
  host->Run();
  return 0;
}
