#pragma once
// What the page shows of a launch, sent to it as JSON whenever it changed: the loading
// label, the progress of the web download, the screen fit, how far the game start got
// and, once the game took over, the game's own label.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hotlaunch/launcher/load_dll.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/object_ref.h"
#include "hotlaunch/platform/text_label.h"

namespace hotlaunch::web {

class PageState {
 public:
  PageState(platform::Engine& engine, launcher::LoadDll& launcher, platform::TextLabel& label)
      : engine_(engine), launcher_(&launcher), label_(&label) {}

  // Follows the download's files (cheap; after every network phase, so that the share of
  // the file in flight starts from the right byte).
  void Observe();
  // Sends the state to the page when it differs from what was sent last (after frames: the
  // page draws no more often).
  void Publish();

  // The share of the web download done, 0 to 1: the bundles dealt with (in list order), and
  // of the first one not yet dealt with the part received of the length it announced.
  double DownloadShare(const update::FilesProgress& progress);

  // What the screen fit left of the loading canvas.
  struct FitKey {
    bool wide = false;
    float match = 0;
    bool sidesShown = false;
    std::vector<float> sides;
    bool operator==(const FitKey&) const = default;
  };

 private:
  platform::Engine& engine_;
  platform::ObjectRef<launcher::LoadDll> launcher_;
  platform::ObjectRef<platform::TextLabel> label_;
  std::string sent_;
  FitKey fitKey_;
  std::optional<platform::JsonValue> fit_;
  // Of the download: the files dealt with when last seen, and the bytes counted then.
  int32_t filesDoneSeen_ = 0;
  int64_t bytesAtFileStart_ = 0;
  std::optional<std::chrono::steady_clock::time_point> launchedAt_;
  std::optional<int64_t> handOverMs_;
};

}  // namespace hotlaunch::web
