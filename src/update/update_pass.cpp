// The asset update pass: version check, manifests, the file loop, the bundles.
#include <chrono>

#include "launcher/load_dll.h"
#include "platform/engine.h"
#include "platform/file_system.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/log.h"
#include "server/b_php_api.h"
#include "update/qv_download_handler.h"

namespace hotlaunch::launcher {

using platform::LogError;
using platform::LogInfo;
using server::B_PhpApi;
using server::ReportStepEnum;

namespace {
std::string TempListLine(std::string_view path, std::string_view md5) {
  return "{'" + std::string(path) + "','" + std::string(md5) + "','1'}\n";
}
}  // namespace

void LoadDll::SetUpdateLocations(std::string updateServer, std::string updatePath) {
  UpdateServer = std::move(updateServer);
  UpdatePath = std::move(updatePath);
}

bool LoadDll::IsStoragePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path)
    // Backslashes, drive or scheme prefixes ("C:", "http:") and control bytes never name
    // a plain file below the storage directory.
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string LoadDll::GetWebRequestPath(const std::string& asset) {
  std::string stored = UpdatePath.value_or("") + asset;
  std::string address =
      platform::FileExists(stored)
          ? stored
          : platform::Engine::Current().Application().streamingAssetsPath + "/" + asset;
  if (address.find("://") == std::string::npos) address = "file://" + address;
  return address;
}

platform::Task<void> LoadDll::DownLoadAssets(std::function<void()> onDownloadComplete,
                                             std::function<void()> onExcptionFunc) {
  PackWairDownList& pack = *m_packWairDownList[0];

  // Phase 1: version check.
  bool isDllChange = false;
  Step = LoadDllStep::VerCheck;
  co_await CheckPackage(
      *UpdateServer, ServerVerName, LocalVerName,
      [&](bool isChange, std::optional<std::string>, std::optional<std::string> newmd5) {
        progressValue = P_VerCheck;
        B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLVersionSuccess);
        if (isChange) {
          isDllChange = true;
          pack.md5 = newmd5.value_or("");
          pack.isChange = true;
        }
      });

  if (!isDllChange) {
    LogInfo("Update : Dll No Change !");
  } else {
    // Phase 3: manifests.
    m_gameResDict.Clear();
    m_localResDict.Clear();
    m_tempResDict.Clear();
    pack.list.clear();
    pack.fileSize = 0;
    Step = LoadDllStep::ListDown;
    co_await LoadLocalResourceMap();
    try {
      LoadTempResourceMap();
    } catch (const std::exception& e) {
      LogError(e.what());  // an unreadable list vouches for nothing
      m_tempResDict.Clear();
    }
    bool manifestRead = false;
    co_await DownloadFile(*UpdateServer, ServerListName, [&](int32_t received) {
      B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLManifestSuccess);
      progressValue = P_ListDown;
      if (received <= 0) {
        LogInfo("File not exist : " + *UpdatePath + ServerListName);
        return;
      }
      auto started = std::chrono::steady_clock::now();
      manifestRead = LoadServerResourceMap();
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      LogInfo("LoadServerResourceMap " + *UpdatePath + ServerListName +
              "  耗时:" + platform::Format("{0}", ms) + "ms ");
    });

    int32_t count = 0;
    if (manifestRead) {
      // Phase 4: comparison, in server order.
      for (const auto& [path, entry] : m_gameResDict) {
        if (!IsStoragePath(path)) {
          platform::LogWarning("manifest path outside the storage directory, skipped: " + path);
          continue;
        }
        // The temporary list knows better than the local manifest: it records what an
        // unfinished pass already put on disk.
        if (const ResInfo* fetched = m_tempResDict.Find(path)) {
          if (fetched->md5 == entry.md5) continue;
        } else if (const ResInfo* local = m_localResDict.Find(path);
                   local && local->md5 == entry.md5) {
          continue;
        }
        pack.list.push_back(entry);
        pack.fileSize += entry.size;
      }

      // Phase 5: preparation of the file loop.
      Step = LoadDllStep::FilesDown;
      const std::string downloadServer = *UpdateServer;
      count = static_cast<int32_t>(pack.list.size());
      m_downDownCount = 0;  // files completed in this pass
      LogInfo("downloadServer : " + downloadServer + " Total:" + std::to_string(count));
      const std::string tempListFile = *UpdatePath + TempListName;
      std::unique_ptr<platform::AppendFile> fs;
      try {
        if (count > 0) fs = std::make_unique<platform::AppendFile>(tempListFile);
      } catch (const std::exception& e) {
        LogError(e.what());
        count = -1;  // nothing can be recorded: the pass cannot succeed
      }

      // Phase 6: one file at a time, a bounded number of attempts each.
      int32_t i = 0;
      int attempts = 0;
      while (fs && i < count) {
        m_wairDownCount = count - i - 1;
        const ResInfo entry = pack.list[static_cast<size_t>(i)];
        const std::string& namePath = entry.md5Path;
        const std::string path = downloadServer + namePath + "?v=" + entry.md5;
        const std::string finalPath = *UpdatePath + namePath;
        ++attempts;
        bool advanced = false;
        try {
          platform::DeleteFile(finalPath + ".temp");  // every attempt starts from the first byte
          update::QVDownloadHandler handler(finalPath, entry.md5);
          handler.OnBeforeReplace = [&] { fs->Write(TempListLine(namePath, kReplacingMark)); };
          handler.OnFinish = [&](int32_t received) {
            if (received <= 0) {
              LogError("File Miss : " + path);
              return;
            }
            // Throws when the list cannot be written: the file then counts as not fetched,
            // and the mark before it makes the next pass fetch it again.
            fs->Write(TempListLine(namePath, entry.md5));
            ++m_downDownCount;
            advanced = true;
            LogInfo("File " + namePath + " DownSize : " + std::to_string(received));
          };
          platform::HttpRequest request(path);
          request.SetDownloadHandler(&handler);
          co_await request.Send();
          if (request.result() != platform::HttpResult::Success)
            LogError("File Download Error : " + path);
          if (!advanced) handler.ErrorDispose();
        } catch (const std::exception& e) {
          LogError("File Download Error : " + path + ": " + e.what());
        }
        if (advanced) {
          ++i;
          attempts = 0;
        } else if (attempts >= kMaxFileAttempts) {
          LogError("File given up after " + std::to_string(attempts) + " attempts: " + path);
          ++i;
          attempts = 0;
        } else {
          co_await platform::WaitForSecondsRealtime{kRetryPauseSeconds * attempts};
        }
      }
      if (fs) {
        try {
          fs->Close();
        } catch (const std::exception& e) {
          LogError(e.what());
          count = -1;
        }
      }
    }

    if (manifestRead && m_wairDownCount < 1 && m_downDownCount == count) {
      // Success: the local manifest first, then the version, then the list goes. A crash
      // in between leaves a version that still differs, and a pass that finds nothing to do.
      pack.list.clear();
      pack.fileSize = 0;
      m_wairDownCount = 0;
      m_downDownCount = 0;
      try {
        const std::string fetched = *UpdatePath + ServerListName;
        if (platform::FileExists(fetched)) platform::MoveFile(fetched, *UpdatePath + LocalListName);
        LogInfo("Write Ver.txt: " + *UpdatePath + LocalVerName);
        platform::WriteFileAtomically(*UpdatePath + LocalVerName, pack.md5 + "\n");
        pack.isChange = false;
        platform::DeleteFile(*UpdatePath + TempListName);
      } catch (const std::exception& e) {
        LogError(e.what());
      }
      progressValue = P_FilesDown;
    } else {
      LogError("下载异常 已下载" + std::to_string(m_downDownCount) +
               " 等待数:" + std::to_string(m_wairDownCount) + " 总文件数:" + std::to_string(count));
      if (onExcptionFunc) onExcptionFunc();
    }
  }

  // Phase 7: the bundles.
  B_PhpApi::ReportStep(ReportStepEnum::HotfixDLLVersionComparisonComplete);
  Step = LoadDllStep::LoadAsb;
  for (const char* word : {"aot", "hotfix", "xhotfix/base"}) {
    const std::string name = std::string(word) + ".unity3d";
    const std::string address = GetWebRequestPath(name);
    LogInfo("dll ab load:" + address);
    platform::HttpRequest request(address);
    co_await request.Send();
    if (request.result() == platform::HttpResult::Success)
      s_assetDatas[name] = request.text();
    else
      LogInfo(request.error());
  }
  onDownloadComplete();
}

}  // namespace hotlaunch::launcher
