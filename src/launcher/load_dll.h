#pragma once
// The launcher component: the first code of the game that runs. It reads the build
// version record when it is created, shows the climbing start-up percentage every frame,
// and starts the launch when the native side reports that its SDK is ready.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/ordered_map.h"
#include "platform/component.h"
#include "platform/stopwatch.h"
#include "platform/task.h"
#include "platform/text_label.h"

namespace hotlaunch::launcher {

class LoadDll : public platform::Component {
 public:
  enum class LoadDllStep : int32_t { VerCheck = 0, ListDown = 1, FilesDown = 2, LoadAsb = 3 };

  // One manifest entry.
  struct ResInfo {
    std::string md5;
    std::string md5Path;
    int32_t pack = 0;
    int32_t priority = 0;
    int32_t size = 0;
  };

  // The download wait list of the one pack there is.
  struct PackWairDownList {
    std::vector<ResInfo> list;
    int32_t fileSize = 0;
    std::string md5;
    bool isChange = false;
  };

  using ResMap = OrderedMap<std::string, ResInfo>;

  // `updateTip` is the label the start scene wires in; the launcher requires it.
  explicit LoadDll(platform::TextLabel* updateTip);

  void Awake() override;
  void Start() override;
  void Update() override;

  // --- instance fields, in declaration order ---
  const std::string ServerListName = "dllfiles.txt";
  const std::string LocalListName = "updatedllfiles.txt";
  const std::string TempListName = "tempdllfiles.txt";
  const std::string ServerVerName = "updatever.txt";
  const std::string LocalVerName = "ver.txt";
  LoadDllStep Step = LoadDllStep::VerCheck;
  const float P_VerCheck = 10;
  const float P_ListDown = 20;
  const float P_FilesDown = 90;
  const float P_LoadAsb = 100;
  ResMap m_gameResDict;
  ResMap m_localResDict;
  ResMap m_tempResDict;
  std::array<std::unique_ptr<PackWairDownList>, 1> m_packWairDownList;  // filled on first frame
  int32_t m_wairDownCount = 0;
  int32_t m_downDownCount = 0;
  bool isClose = false;
  platform::Stopwatch mStopwatch;
  std::string m_StringBuilder;
  float progressValue = 0;
  platform::EndOfFrame waitFrame;
  platform::ObjectRef<platform::TextLabel> UpdateTip;

  // --- statics ---
  static platform::ObjectRef<LoadDll> Instance;  // set on the first frame
  static bool m_bInWX;
  static const std::vector<std::string>& AOTMetaAssemblyNames() { return s_aotMetaAssemblyNames; }

  // --- static operations for the game code ---
  static std::string GetPlatformString() { return "android"; }
  static int32_t GetOsCode() { return 2; }
  static std::optional<std::string> GetLuaMD5() { return Lua_md5; }
  static std::optional<std::string> GetUpdateServer() { return UpdateServer; }
  // Absent while no web-build file list was read; std::out_of_range for a name it lacks.
  static std::optional<std::string> GetDllBaseMd5(const std::string& name);
  static void StorageSetInt(const std::string& key, int32_t value);
  static int32_t StorageGetInt(const std::string& key, int32_t value);
  static void StorageSetString(const std::string& key, const std::string& value);
  static std::string StorageGetString(const std::string& key, const std::string& value);
  static void StorageSave();
  // The collected bytes of bundle `dllName`, decrypted / as stored. std::out_of_range for a
  // name without an entry (every name once the clean-up task has run); the decrypted form
  // raises the cipher's errors, with the bundle's name in front.
  static std::string GetEncryptAssetData(const std::string& dllName);
  static std::string GetAssetData(const std::string& dllName);

  // --- the update pipeline (defined under update/) ---
  using ByteCountCallback = std::function<void(int32_t)>;
  using VersionCallback = std::function<void(bool isChange, std::optional<std::string> oldmd5,
                                             std::optional<std::string> newmd5)>;
  // Attempts per content file before the pass gives it up, and the pause before a retry
  // (real seconds, growing with each attempt).
  static constexpr int kMaxFileAttempts = 3;
  static constexpr double kRetryPauseSeconds = 0.5;
  // The temporary list's digest for a file whose new bytes are about to replace the old:
  // until the real line follows, the list vouches for neither.
  static constexpr const char* kReplacingMark = "-";

  // Parses manifest text into `resMap`; "invalid line: " warnings for bad lines.
  void LoadResourceMap(std::string_view content, ResMap& resMap);
  // Reads the fetched server manifest into m_gameResDict; false when it cannot be read.
  bool LoadServerResourceMap();
  // Reads the temporary list into m_tempResDict, first cutting a torn last line.
  void LoadTempResourceMap();
  // The local manifest, or the packaged one when there is none yet.
  platform::Task<void> LoadLocalResourceMap();
  // Fetches a small file whole into UpdatePath + fileName; onFinish gets its length or 0.
  platform::Task<void> DownloadFile(std::string downloadServer, std::string fileName,
                                    ByteCountCallback onFinish);
  // Compares the server's version line with the local one.
  platform::Task<void> CheckPackage(std::string downloadServer, std::string sVerName,
                                    std::string lVerName, VersionCallback onFinish);
  // The update pass, then the three bundles into s_assetDatas, then onDownloadComplete.
  platform::Task<void> DownLoadAssets(std::function<void()> onDownloadComplete,
                                      std::function<void()> onExcptionFunc);
  // UpdatePath + asset when that file exists, else the packaged location; with "file://"
  // in front when the address has no scheme.
  static std::string GetWebRequestPath(const std::string& asset);
  // Whether a manifest path names a file inside the storage directory.
  static bool IsStoragePath(std::string_view path);
  static const std::map<std::string, std::string>& AssetDatas() { return s_assetDatas; }
  // Where the update pass reads and writes; the launch task sets both.
  static void SetUpdateLocations(std::string updateServer, std::string updatePath);

  // The ceiling of the percentage in `step`.
  float CeilingOf(LoadDllStep step) const;
  // Whether the launch task has been started (it runs at most once).
  bool LaunchStarted() const { return launchStarted_; }
  // How far the game start got; hosts watch it to report a start that failed.
  enum class GameStartState { NotStarted, Running, Failed, HandingOver, HandedOver };
  GameStartState GameStart() const { return gameStart_; }

 private:
  friend class GameStartProbe;  // tests run the game start on bundles they collected
  void OnSdkInitSuccess(const std::string& data);
  void OnSdkInitFail(const std::string& data);
  platform::Task<void> StartLaunch();
  void UpdateProgress();
  void OnResponseHost() {}
  void OnDownException() {}
  void StartGame();
  void RunGameStart();
  void LoadMetadataForAOTAssemblies();
  platform::Task<void> Clear();

  static std::optional<std::string> UpdateServer;
  static std::optional<std::string> UpdatePath;
  static std::optional<std::string> Lua_md5;
  static std::optional<std::map<std::string, std::string>> m_dicFilelist;
  static std::vector<std::string> s_aotMetaAssemblyNames;
  static std::map<std::string, std::string> s_assetDatas;  // bundle file name -> bytes

  bool launchStarted_ = false;
  GameStartState gameStart_ = GameStartState::NotStarted;
  std::string labelText_;  // reused each frame
};

}  // namespace hotlaunch::launcher
