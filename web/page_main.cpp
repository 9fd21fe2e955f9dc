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
#include "hotlaunch/platform/log.h"
#include "hotlaunch/ports/web/web_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"
#include "web/page_state.h"

namespace {
using namespace hotlaunch;

// The page lives on after main returns; so do these.
std::optional<platform::WebHost> host;
std::optional<web::PageState> pageState;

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
  pageState.emplace(host->engine(), *scene.launcher, *scene.label);
  host->AfterNetworkPhase([] { pageState->Publish(); });
  host->OnResize(Refit);
  host->Run();
  return 0;
}
