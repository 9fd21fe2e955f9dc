/*
 * Turns the launcher's state into JSON for the page's script and sends it when it has changed.
 * Observe notes where the bytes of the current file begin, and Publish uses that for the download
 * share, adds the label, step, screen, fit and game start, and compares the text with what it last
 * sent. The host calls both during its frames, so the work that seldom changes is kept between
 * calls. The launcher and the label are looked up anew each time, since they may be gone.
 */
#include "web/page_state.h"

#include <emscripten.h>

#include <algorithm>

#include "hotlaunch/launcher/simple_match.h"
#include "hotlaunch/platform/canvas_scaler.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/layout_rect.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/scene_dump.h"

// clang-format off
EM_JS(void, hotlaunch_page_state, (const char* json), {
  const page = Module["hotlaunchPage"];
  if (page && page.onState) {
    // An error thrown by the page's handler is logged here, so that it does not pass back through
    // the wasm into the frame that called.
    try { page.onState(JSON.parse(UTF8ToString(json))); } catch (e) { console.error(e); }
  }
});
// clang-format on

namespace hotlaunch::web {

namespace {
using State = launcher::LoadDll::GameStartState;

// These names go to the page's script as they stand, so changing one here means changing it there
// too.
const char* StateName(State state) {
  switch (state) {
    case State::NotStarted:
      return "NotStarted";
    case State::Running:
      return "Running";
    case State::Failed:
      return "Failed";
    case State::HandingOver:
      return "HandingOver";
    case State::HandedOver:
      return "HandedOver";
  }
  // Reached by a value outside the enum. The switch has no default, so that a compiler can warn
  // when a state is added.
  return "?";
}

const char* StepName(update::LoadDllStep step) {
  switch (step) {
    case update::LoadDllStep::VerCheck:
      return "VerCheck";
    case update::LoadDllStep::ListDown:
      return "ListDown";
    case update::LoadDllStep::FilesDown:
      return "FilesDown";
    case update::LoadDllStep::LoadAsb:
      return "LoadAsb";
  }
  return "?";
}

// The first text label in the tree of `object`, depth first.
platform::TextLabel* FindLabel(platform::GameObject& object) {
  // The object's own label comes before those of its children.
  if (auto* label = object.GetComponent<platform::TextLabel>()) return label;
  for (const auto& child : object.children())
    if (auto* label = FindLabel(*child)) return label;
  return nullptr;
}

// The loading canvas as the screen fit left it: scaled by width (0) or height (1), and the
// widths of the side pieces while they show.
PageState::FitKey FitKeyOf(platform::Scene& scene) {
  PageState::FitKey key;
  key.wide = launcher::SimpleMatch::isKuangPing;
  platform::GameObject* canvas = scene.Find("Canvas");
  auto* scaler = canvas ? canvas->GetComponent<platform::CanvasScaler>() : nullptr;
  // Without a canvas or a scaler the key says 0, the same as scaled by width.
  key.match = scaler ? scaler->matchWidthOrHeight : 0;
  platform::GameObject* sides = canvas ? canvas->FindChild("MatchSide") : nullptr;
  key.sidesShown = sides && sides->activeSelf();
  // Widths of hidden pieces stay out of the key, so a change in them causes no new fit.
  if (key.sidesShown)
    for (const auto& piece : sides->children())
      if (auto* rect = piece->GetComponent<platform::LayoutRect>())
        key.sides.push_back(rect->Size().x);
  return key;
}

// The key as JSON, with the side widths in the order of the scene's children.
platform::JsonValue FitOf(const PageState::FitKey& key) {
  platform::JsonValue fit;
  fit.Add("wide", key.wide);
  fit.Add("match", platform::JsonOfFloat(key.match));
  fit.Add("sidesShown", key.sidesShown);
  platform::JsonArray widths;
  for (float width : key.sides) widths.push_back(platform::JsonOfFloat(width));
  fit.Add("sides", std::move(widths));
  return fit;
}
}  // namespace

// Called after the network phase as well as from Publish, so that the start of a file is noted
// close to when the count of finished files changed.
void PageState::Observe() {
  launcher::LoadDll* launcher = launcher_.Get();
  if (!launcher) return;
  const update::FilesProgress& p = launcher->DownloadProgress();
  if (p.filesDone != filesDoneSeen_) {
    filesDoneSeen_ = p.filesDone;
    bytesAtFileStart_ = p.bytesDone;
  }
}

// Each file counts equally, whatever its size, and the current one by its bytes. With 1 of 4 files
// done, a start at byte 1000, 2000 bytes done and a total of 3000, half the current file is done
// and the share is 0.375.
double PageState::DownloadShare(const update::FilesProgress& p) {
  if (p.filesTotal <= 0) return 0;
  double current = 0;
  const int64_t length = p.bytesTotal - bytesAtFileStart_;
  // While the total does not exceed the start there is no length to divide by, and the current
  // file counts as 0.
  if (p.filesDone < p.filesTotal && length > 0)
    current = std::clamp(
        static_cast<double>(p.bytesDone - bytesAtFileStart_) / static_cast<double>(length), 0.0,
        1.0);
  return std::min(1.0, (p.filesDone + current) / p.filesTotal);
}

void PageState::Publish() {
  // Brings the file's start up to date before the share is computed from it.
  Observe();
  launcher::LoadDll* launcher = launcher_.Get();
  if (!launcher) return;
  platform::JsonValue state;
  platform::TextLabel* label = label_.Get();
  state.Add("label", label ? label->text() : std::string());
  state.Add("step", StepName(launcher->Step));
  const update::FilesProgress& p = launcher->DownloadProgress();
  platform::JsonValue download;
  download.Add("filesTotal", p.filesTotal);
  download.Add("filesDone", p.filesDone);
  download.Add("bytesDone", p.bytesDone);
  download.Add("current", p.current);
  download.Add("share", DownloadShare(p));
  state.Add("download", std::move(download));
  const platform::Screen& screen = engine_.GetScreen();
  platform::JsonValue size;
  size.Add("width", screen.width);
  size.Add("height", screen.height);
  state.Add("screen", std::move(size));
  // The fit changes with the window only; its numbers are dear to print in the wasm.
  FitKey key = FitKeyOf(engine_.GetScene());
  // The optional is empty until the first call, so the fit is built then even if the key equals a
  // default one.
  if (!fit_ || key != fitKey_) {
    fit_ = FitOf(key);
    fitKey_ = std::move(key);
  }
  state.Add("fit", *fit_);
  state.Add("launchStarted", launcher->LaunchStarted());
  // The clock starts at the first Publish that sees the launch begun, and is not set again.
  if (launcher->LaunchStarted() && !launchedAt_) launchedAt_ = std::chrono::steady_clock::now();
  const State gameStart = launcher->GameStart();
  state.Add("gameStart", StateName(gameStart));
  // Runs once, as handOverMs_ is set inside; from then on the figure is part of each state.
  if (gameStart == State::HandedOver && !handOverMs_ && launchedAt_) {
    // Time to game: what a player waits once the native side is ready.
    handOverMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - *launchedAt_)
                      .count();
    platform::LogInfo("web host: the game took over " + std::to_string(*handOverMs_) +
                      " ms after OnSdkInitSuccess");
  }
  if (handOverMs_) state.Add("handOverMs", *handOverMs_);
  if (platform::GameObject* game = engine_.GetScene().Find("Game"))
    if (platform::TextLabel* gameLabel = FindLabel(*game))
      state.Add("gameLabel", gameLabel->text());
  std::string json = platform::WriteJson(state);
  // Most of a wait on the SDK changes nothing, and an equal text spares the page the parse and
  // redraw.
  if (json == sent_) return;
  sent_ = std::move(json);
  // The page copies the text during the call, so sent_ may be replaced afterwards.
  hotlaunch_page_state(sent_.c_str());
}

}  // namespace hotlaunch::web
