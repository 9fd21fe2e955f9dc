/*
 * Loads the build version record from the app's resources and keeps it in one shared object made
 * on first use. InitGameVersion must succeed before Record is called, as Record throws until then.
 */
#include "hotlaunch/buildinfo/b_update_data.h"

#include <stdexcept>
#include <string_view>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::buildinfo {

B_UpdateData* B_UpdateData::_instance = nullptr;

B_UpdateData& B_UpdateData::Instance() {
  if (!_instance) _instance = new B_UpdateData();  // lives as long as the app
  return *_instance;
}

const B_GameVersion& B_UpdateData::Record() const {
  if (!mLocalVersion) throw std::logic_error("the build version record has not been read yet");
  return *mLocalVersion;
}

B_GameVersion B_UpdateData::ReadGameVersion(platform::Resources& resources,
                                            const std::function<void(const std::string&)>& onText) {
  std::string_view file = GameVersionFile;
  // The resource is named without its extension: the cut is at the last dot, and a name with no
  // dot is kept whole.
  const std::string resource(file.substr(0, file.rfind('.')));
  const std::string origin = resources.Origin(resource);
  std::optional<std::string> text = resources.LoadText(resource);
  if (!text)
    throw GameVersionError("built-in resource \"" + resource + "\" is missing" +
                           (origin.empty() ? "" : " (expected " + origin + ")"));
  // Handed over before parsing, so the raw text is logged even when the record turns out to be
  // unreadable.
  if (onText) onText(*text);
  try {
    return ParseGameVersion(*text);
  } catch (const GameVersionError& e) {
    throw GameVersionError(
        "built-in resource \"" + resource +
        "\" is not a build version record: " + (origin.empty() ? "" : origin + ": ") + e.what());
  }
}

void B_UpdateData::InitGameVersion() {
  // The assignment happens only after the read returns, so a failed read throws and leaves an
  // earlier record in place.
  mLocalVersion =
      ReadGameVersion(platform::Engine::Current().GetResources(),
                      [](const std::string& text) { platform::LogInfo("GameVersion : " + text); });
  const B_GameVersion& v = *mLocalVersion;
  platform::LogInfo(ToString(v.GameBuildType) + " - " + ToString(v.GameEnvType) + " - " +
                    (v.FormalSdk ? "True" : "False") + " - " + v.AgentName);
}

}  // namespace hotlaunch::buildinfo
