#pragma once
// The desktop host: builds an engine with the desktop services, runs frames paced to a
// target rate and draws one text label as a status line on the terminal (one line per
// change when stdout is not a terminal), with the progress of long work beside it (a log
// line every few seconds when stdout is not a terminal). Logs go to stderr.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/text_label.h"
#include "hotlaunch/ports/desktop/desktop_java.h"
#include "hotlaunch/ports/desktop/frame_times.h"
#include "hotlaunch/ports/desktop/native_script.h"
#include "hotlaunch/ports/desktop/status_line.h"
#include "hotlaunch/ports/desktop/stream_log.h"

namespace hotlaunch::platform {

struct DesktopHostOptions {
  std::string dataDir;             // writable storage; the settings file lives here
  std::string packageDir;          // packaged read-only assets
  std::string resourcesDir;        // built-in text resources
  int fps = 60;                    // 0 runs frames back to back
  std::optional<uint64_t> frames;  // stop after this many; none runs until the app quits
  int screenWidth = 0;             // the screen in pixels; 0 keeps the engine's 720 by 1280
  int screenHeight = 0;
  bool webShell = false;  // the app runs as a web build in a web shell
  std::FILE* labelOut = stdout;
  std::string identifier = "com.hotlaunch.desktop";  // the app's identifier
  // The free space the storage reports (a phone's, to stand in for one); none: the
  // disk's own. Writes are not held to it.
  std::optional<int64_t> freeSpace;
  // Starts the process's Java VM and gives the engine a Java bridge over it; the host
  // cannot start (JavaUnavailable) without one.
  std::optional<DesktopJavaOptions> java;
};

class DesktopHost {
 public:
  // Starts the Java VM when asked for, then creates the data directory when needed and
  // opens the settings file there; throws std::runtime_error (naming the file) when any
  // of them cannot be had.
  explicit DesktopHost(DesktopHostOptions options);
  ~DesktopHost();

  Engine& engine() { return *engine_; }
  NativeScript& nativeSide() { return native_; }
  void WatchLabel(TextLabel& label) { label_ = &label; }
  // Called after every frame, before the label is drawn.
  void OnFrame(std::function<void()> hook) { frameHook_ = std::move(hook); }
  // Called before every frame with the number that frame will have, after the native
  // script's messages for it are queued.
  void BeforeFrame(std::function<void(uint64_t)> hook) { beforeFrameHook_ = std::move(hook); }
  // The progress of long work, asked for after every frame; empty while there is none.
  // On a terminal it stands beside the label (refreshed every kProgressRedrawSeconds),
  // otherwise it is logged kProgressFirstLogSeconds after the work began (so work done
  // sooner logs nothing) and then every kProgressLogSeconds.
  void ShowProgress(std::function<std::string()> progress) { progress_ = std::move(progress); }
  // Hands every log entry to `tap` as well, as it is written.
  void TapLog(std::function<void(LogLevel, std::string_view)> tap);
  // Writes one line of the host's own to stderr, above the status line.
  void Say(std::string_view line);
  // Ends Run after the current frame; `reason` goes into its last log line.
  void Stop(std::string reason) { stopReason_ = std::move(reason); }

  // Runs frames until the app quits, the frame limit is reached or SIGINT/SIGTERM
  // arrives, then saves the settings. Returns the frames run.
  uint64_t Run();
  // The signal that ended the last Run, if one did.
  std::optional<int> StopSignal() const { return stopSignal_; }

  static constexpr const char* kSettingsFileName = "settings.sqlite";
  static constexpr double kProgressRedrawSeconds = 0.25;
  static constexpr double kProgressFirstLogSeconds = 1;
  static constexpr double kProgressLogSeconds = 2;

  // The time from each frame's start to the next one's, for every frame of the last Run
  // but the first: how evenly the loading screen moved.
  struct FrameStats {
    size_t frames = 0;
    double targetMs = 0;  // 0 when unpaced
    double medianMs = 0, p99Ms = 0, maxMs = 0;
  };
  FrameStats FrameTimeStats() const;

 private:
  void DrawLabel();
  void DrawProgress();
  void ShowStatus();  // the label, and the progress beside it

  DesktopHostOptions options_;
  StatusLine statusLine_;
  std::unique_ptr<Engine> engine_;
  StreamLog* log_ = nullptr;  // the engine's
  NativeScript native_;
  ObjectRef<TextLabel> label_;
  std::function<void()> frameHook_;
  std::function<void(uint64_t)> beforeFrameHook_;
  std::function<std::string()> progress_;
  std::optional<std::string> stopReason_;
  std::optional<int> stopSignal_;
  uint64_t drawnRevision_ = 0;
  std::string labelText_;                                // as last drawn
  std::string progressText_;                             // as last shown or logged
  std::chrono::steady_clock::time_point progressDueAt_;  // of the next redraw or log line
  bool terminal_ = false;
  FrameTimes frameTimes_;
};

}  // namespace hotlaunch::platform
