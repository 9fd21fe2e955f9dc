// The game start: metadata, code modules, the milestone, the game root, the hand-over.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "hotlaunch/launcher/aes_manager.h"
#include "hotlaunch/launcher/load_dll.h"
#include "hotlaunch/platform/bundle.h"
#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/instantiate.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/server/b_php_api.h"

namespace hotlaunch::launcher {

using platform::LogInfo;

namespace {
constexpr const char* kAotBundle = "aot.unity3d";
constexpr const char* kHotfixBundle = "hotfix.unity3d";
constexpr const char* kBaseBundle = "xhotfix/base.unity3d";
constexpr const char* kGameTemplate = "Game.prefab";

bool IsEncrypted(const std::string& name) {
  return name == kAotBundle || name == kHotfixBundle;
}

bool InFirstGroup(const std::string& name) {
  return !name.empty() && (name[0] == 'y' || name[0] == 'Y');
}

// Bundle errors name the bundle, so the one line that ends the start says which it was.
template <class Load>
std::unique_ptr<platform::AssetBundle> NamingErrors(const std::string& name, Load load) {
  try {
    return load();
  } catch (const platform::BundleError& e) {
    throw platform::BundleError(name + ": " + e.what());
  }
}

const std::string& CollectedBytes(const std::map<std::string, std::string>& datas,
                                  const std::string& dllName) {
  auto it = datas.find(dllName);
  if (it == datas.end()) {
    const auto& refused = update::UpdatePass::s_refusedBundles;
    if (std::find(refused.begin(), refused.end(), dllName) != refused.end())
      throw std::out_of_range("bundle \"" + dllName +
                              "\" is not run: it does not match the signed release");
    throw std::out_of_range("no bundle \"" + dllName + "\" was collected by the update pass");
  }
  return it->second;
}
}  // namespace

std::string LoadDll::GetEncryptAssetData(const std::string& dllName) {
  const std::string& stored = CollectedBytes(s_assetDatas, dllName);
  if (s_plainAssetDatas.count(dllName)) return stored;
  try {
    return AESManager::Decrypt(stored);
  } catch (const platform::CipherError& e) {
    throw platform::CipherError(dllName + ": " + e.what());
  }
}

std::string LoadDll::GetAssetData(const std::string& dllName) {
  const std::string& stored = CollectedBytes(s_assetDatas, dllName);
  // Encrypting the plain bytes again gives exactly the stored ciphertext (one key, one
  // vector).
  if (s_plainAssetDatas.count(dllName)) return AESManager::Encrypt(stored);
  return stored;
}

update::BundlePreparer::Form LoadDll::Prepare(const std::string& name, std::string& bytes) {
  if (!IsEncrypted(name)) return {};
  try {
    AESManager::DecryptInPlace(bytes);
    return {.plain = true, .error = {}};
  } catch (const platform::CipherError& e) {
    // Left as stored: the game start decrypts it again and stops there with this error.
    return {.plain = false, .error = e.what()};
  }
}

void LoadDll::Gathered(const std::string& name, const std::optional<Form>& form) {
  if (form && form->plain)
    s_plainAssetDatas.insert(name);
  else
    s_plainAssetDatas.erase(name);
}

std::unique_ptr<platform::AssetBundle> LoadDll::LoadCollectedBundle(const std::string& dllName,
                                                                    bool encrypted) {
  if (encrypted && !s_plainAssetDatas.count(dllName)) {
    std::string plain = GetEncryptAssetData(dllName);
    return NamingErrors(dllName,
                        [&] { return platform::AssetBundle::LoadFromMemory(std::move(plain)); });
  }
  // The bundle reads the bytes where they lie in s_assetDatas, which outlives it.
  const std::string& bytes = CollectedBytes(s_assetDatas, dllName);
  return NamingErrors(dllName, [&] { return platform::AssetBundle::LoadFromMemoryView(bytes); });
}

void LoadDll::StartGame() {
  gameStart_ = GameStartState::Running;
  try {
    RunGameStart();
  } catch (...) {
    // The error ends the start here and travels on as the task step's error.
    gameStart_ = GameStartState::Failed;
    throw;
  }
  // The clean-up task may have ended already, when the game signalled in its creation step.
  if (gameStart_ == GameStartState::Running) gameStart_ = GameStartState::HandingOver;
}

void LoadDll::RunGameStart() {
  platform::Engine& engine = platform::Engine::Current();
  platform::CodeRuntime& runtime = engine.GetCodeRuntime();
  Step = LoadDllStep::LoadAsb;
  mStopwatch.Restart();
  LoadMetadataForAOTAssemblies();

  auto hotfix = LoadCollectedBundle(kHotfixBundle, true);
  const std::vector<const platform::TextAsset*> modules = hotfix->LoadAllTextAssets();
  for (const platform::TextAsset* module : modules) {
    if (!InFirstGroup(module->name)) continue;
    LogInfo("Assembly load dll " + module->name);
    runtime.LoadModule(module->name, module->bytes);
  }
  for (const platform::TextAsset* module : modules) {
    if (InFirstGroup(module->name)) continue;
    LogInfo("Assembly load dll " + module->name);
    try {
      runtime.LoadModule(module->name, module->bytes);
    } catch (const std::exception& e) {
      platform::LogError(std::string("DLL Load Error : ") + e.what());
    }
  }
  hotfix->Unload();
  mStopwatch.Stop();
  LogInfo(
      platform::Format("Load aot hotfix elapsed time：{0} ms", mStopwatch.ElapsedMilliseconds()));

  progressValue = P_LoadAsb;
  server::B_PhpApi::ReportStep(server::ReportStepEnum::HotfixDLLStartComplete);
  StorageSetInt("GameLauncher", 0);

  auto base = LoadCollectedBundle(kBaseBundle, false);
  const platform::ObjectTemplate* game = base->LoadObjectTemplate(kGameTemplate);
  if (!game)
    throw platform::BundleError(std::string(kBaseBundle) + " holds no object template \"" +
                                kGameTemplate + "\"");
  // The game's own code takes over in the creation steps of the instance's components.
  platform::GameObject& root = platform::Instantiate(engine.GetScene(), *game);
  root.SetName("Game");
  base->Unload();

  LogInfo("GameLauncher Begin " + platform::LocalDateTimeText());
  StartCoroutine(Clear());
}

void LoadDll::LoadMetadataForAOTAssemblies() {
  platform::CodeRuntime& runtime = platform::Engine::Current().GetCodeRuntime();
  auto aot = LoadCollectedBundle(kAotBundle, true);
  for (const platform::TextAsset* image : aot->LoadAllTextAssets()) {
    // The result code tells nothing the start acts on: a module without its metadata
    // still loads, it only cannot use the generic code the image would have supplied.
    (void)runtime.LoadMetadataForAOTAssembly(image->bytes, platform::HomologousImageMode::SuperSet);
  }
  aot->Unload();
}

platform::Task<void> LoadDll::Clear() {
  s_assetDatas.clear();
  s_plainAssetDatas.clear();
  LogInfo("1等待启动。。。" + platform::LocalDateTimeText());
  while (StorageGetInt("GameLauncher", 0) == 0) co_await waitFrame;
  LogInfo("2等待启动 。。。" + platform::LocalDateTimeText());
  UpdateTip.Reset();
  isClose = true;
  gameStart_ = GameStartState::HandedOver;
  launchGuard_.OnHandOver();
}

}  // namespace hotlaunch::launcher
