/*
 * Answers the SDK operations that need more than a fixed value on a desktop machine, mostly by
 * asking the current engine's device, application or file system. Where the game waits for an
 * answer, the methods call the B_SDKManager entry point themselves, inside the request, as no
 * native side sends a message later.
 */
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"

#include <limits>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/sdk/b_sdk_manager.h"

namespace hotlaunch::sdk {

namespace {
platform::Engine& TheEngine() {
  return platform::Engine::Current();
}
}  // namespace

void B_SdkPC::OnLaunchError() {
  platform::LogWarning("TODO: 启动报错，这里需要快速修复客户端的弹窗提示");
}

void B_SdkPC::OnLaunchFail() {
  platform::LogWarning("TODO: 启动失败，这里需要退出游戏的弹窗提示");
}

void B_SdkPC::OnRestartError() {
  platform::LogWarning("TODO: 重启失败，这里需要退出游戏的弹窗提示");
  // Forced, so the game's exit callback is not consulted.
  QuitGame(true);
}

int64_t B_SdkPC::GetFreeDiskSpace(const std::string& storagePath) {
  std::string root = platform::PathRoot(storagePath);
  platform::LogInfo("diskName = " + root);
  // A host that stands in for a phone answers as that phone would.
  if (std::optional<int64_t> said = TheEngine().GetDevice().Info().storageFreeBytes;
      said && !root.empty())
    return *said;
  // The match is exact text, so a root spelled differently from the listed drive gives -1.
  for (const std::string& drive : platform::Engine::Current().GetFileSystem().ListDrives())
    if (drive == root) return std::numeric_limits<int64_t>::max();
  return -1;
}

void B_SdkPC::GoToCleanDisk() {
  // The answer runs before this call returns, so the manager has to store its callback before it
  // forwards the request.
  B_SDKManager::Instance().OnCleanDiskCallback();
}

void B_SdkPC::CopyToClipboard(const std::string& str) {
  TheEngine().GetDevice().SetClipboard(str);
}

std::string B_SdkPC::GetClipboardStr() {
  return TheEngine().GetDevice().GetClipboard();
}

std::string B_SdkPC::GetDeviceUID() {
  return TheEngine().GetDevice().Info().deviceUniqueIdentifier;
}

std::string B_SdkPC::GetOSVersion() {
  return TheEngine().GetDevice().Info().operatingSystem;
}

std::string B_SdkPC::GetPackageName() {
  return TheEngine().Application().identifier;
}

void B_SdkPC::QuitGame(bool force) {
  if (force)
    TheEngine().Quit();
  else
    B_SDKManager::Instance().OnExitNoUI("");
}

void B_SdkPC::OpenURL(const std::string& url) {
  TheEngine().GetDevice().OpenURL(url);
}

}  // namespace hotlaunch::sdk
