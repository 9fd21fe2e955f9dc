#pragma once
// Holder of the build version record, read once at start by the launcher's creation step.
#include <functional>
#include <optional>
#include <string>

#include "hotlaunch/buildinfo/b_game_version.h"
#include "hotlaunch/platform/resources.h"

namespace hotlaunch::buildinfo {

class B_UpdateData {
 public:
  static constexpr const char* GameVersionFile = "GameVersion.json";

  // The single holder, created on first use without a record.
  static B_UpdateData& Instance();

  // Reads the resource "GameVersion" into the record and logs it. Throws GameVersionError
  // (naming the resource) when it is missing or not a record; the old record then stays.
  void InitGameVersion();
  // The record in the resource "GameVersion" of `resources`; `onText` sees the text before
  // it is read. GameVersionError names the resource, and where the resources have one the
  // file it is (or would be) read from, when it is missing or not a record. Hosts check
  // with it before they start.
  static B_GameVersion ReadGameVersion(
      platform::Resources& resources,
      const std::function<void(const std::string&)>& onText = nullptr);

  // The accessors read the record loaded by InitGameVersion; std::logic_error before it.
  const std::string& GetVersionCode() const { return Record().VersionCode; }
  const std::string& GetGameResVersion() const { return Record().GameResVersion; }
  const std::string& GetAgent() const { return Record().AgentName; }
  bool IsDevelopment() const { return Record().GameBuildType == EGameBuildType::Development; }
  bool IsRelease() const { return Record().GameBuildType == EGameBuildType::Release; }
  bool IsIntranet() const { return Record().GameEnvType == EGameEnvType::Intranet; }
  bool IsExtranet() const { return Record().GameEnvType == EGameEnvType::Extranet; }
  bool IsProduction() const { return Record().GameEnvType == EGameEnvType::Production; }
  bool IsFormalSdk() const { return Record().FormalSdk; }

  bool HasRecord() const { return mLocalVersion.has_value(); }
  const B_GameVersion& Record() const;

 private:
  B_UpdateData() = default;
  static B_UpdateData* _instance;
  std::optional<B_GameVersion> mLocalVersion;
};

}  // namespace hotlaunch::buildinfo
