// The launcher in a page: the start scene on the web host, the web-shell launch (the
// bundles straight into memory), and its state handed to the page's script (page.js),
// which draws the loading screen and plays the native side: it sends OnSdkInitSuccess.
#include <emscripten.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "hotlaunch/buildinfo/b_game_version.h"
#include "hotlaunch/gameapi/game_api.h"
#include "hotlaunch/launcher/simple_match.h"
#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/scene_dump.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/web/web_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/param_map.h"
#include "hotlaunch/server/url_config.h"
#include "hotlaunch/update/update_pass.h"
#include "web/page_state.h"

namespace {
using namespace hotlaunch;

// The page lives on after main returns; so do these.
std::optional<platform::WebHost> host;
std::optional<web::PageState> pageState;

// The browser compiles each function of the wasm when it is first called, on the page's
// one thread: the launch's first run paid about as much for that as for its requests. The
// launch's own pieces that can run on made-up input without touching what the launch keeps
// (JSON, the configuration's reader, the signed query, the digests, the cipher, zlib, the
// file list's reader, the formatter, the code runtime) are called once here, while the page
// waits for the SDK.
void WarmUp(platform::Engine& engine) {
  const platform::JsonValue json = platform::ParseJson(R"({"a":[1,2.5,"x"],"b":{"c":true}})");
  const std::string text = platform::WriteJson(json);
  (void)platform::JsonOfFloat(0.5f);
  (void)platform::Md5Hex(text);
  (void)platform::Sha256Hex(text);
  const std::string key(16, 'k');
  (void)platform::AesCbcDecrypt(key, key, platform::AesCbcEncrypt(key, key, text));
  (void)platform::InflateZlib(platform::DeflateZlib(text), 4096, 1 << 20);
  (void)platform::Base64Decode(platform::Base64Encode(text));
  (void)platform::PercentDecode("a%20b+c");
  (void)platform::CutForLog(text, 8);
  (void)platform::Format("{0} ms", 1);
  (void)server::ParseURLConfig(R"({"game_code":"g","center3":"http://h/","url":{"phpKey":"k"}})");
  server::ParamMap params;
  params.Set("b", std::string("x"));
  params.Set("a", int32_t{1});
  params.Set("t", int64_t{2});
  (void)server::SignParams(params, "k");
  (void)server::B_PhpApi::GenParam(server::PhpApiType::getVersion, params);
  // No "lua.unity3d" line: Lua_md5 stays as it is.
  std::map<std::string, std::string> list;
  update::UpdatePass::LoadWebFileList("{a.unity3d,0123}\n{b.unity3d,4567,x}", list);
  (void)engine.GetCodeRuntime().Evaluate(
      "local t = {} for i = 1, 10 do t[i] = tostring(i) .. ' ' .. i / 4 end "
      "return string.format('%s %d %.2f', table.concat(t, ','), #t, 0.5)");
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
  // The page's first state, before the first frame (the frame that starts the launch then
  // finds this compiled).
  pageState->Publish();
  host->AfterNetworkPhase([] { pageState->Observe(); });
  host->AfterFrame([] { pageState->Publish(); });
  host->OnResize(Refit);
  host->Run();
  return 0;
}
