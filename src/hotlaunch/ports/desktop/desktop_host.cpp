/*
 * Builds an engine from the desktop's services and drives it frame by frame on the thread that
 * calls Run. Each turn polls the terminal's focus, sends the native messages that are due, runs
 * the frame, redraws label and progress, and gives the network phase what is left of the frame's
 * period. An app quit, a stop signal, Stop or the frame limit ends the loop. Label and progress
 * are tracked separately but share one status line on a terminal.
 */
#include "hotlaunch/ports/desktop/desktop_host.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hotlaunch/ports/desktop/curl_http_client.h"
#include "hotlaunch/ports/desktop/desktop_device.h"
#include "hotlaunch/ports/desktop/sqlite_settings.h"
#include "hotlaunch/ports/desktop/stream_log.h"
#include "hotlaunch/ports/desktop/terminal_focus.h"
#include "hotlaunch/ports/portable/dir_resources.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/portable/lua_runtime.h"

namespace hotlaunch::platform {

namespace {
// Storage that reports a fixed free space: a run that stands in for a phone that full.
class ReportedFreeSpace : public PosixFileSystem {
 public:
  explicit ReportedFreeSpace(int64_t bytes) : bytes_(bytes) {}
  // The path is ignored: every place reports the same figure. The other file operations are the
  // inherited ones.
  std::optional<int64_t> FreeSpace(std::string_view) override { return bytes_; }

 private:
  int64_t bytes_;
};

std::atomic<int> g_stopSignal{0};
// Only stores the number, since little else is allowed inside a signal handler; Run reads it and
// does the actual stopping.
extern "C" void OnStopSignal(int signal) {
  g_stopSignal = signal;
}

// Makes a path absolute and normal without trailing slashes: in /home, "data/../save/" becomes
// "/home/save". An empty path stays empty, so callers can still tell that none was given, and a
// lone "/" is kept. If the path cannot be resolved, the text is used as given.
std::string AbsoluteOrEmpty(const std::string& dir) {
  if (dir.empty()) return dir;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  std::string text = ec ? dir : absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::chrono::steady_clock::time_point After(std::chrono::steady_clock::time_point t,
                                            double seconds) {
  return t + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(seconds));
}
}  // namespace

DesktopHost::DesktopHost(DesktopHostOptions options)
    : options_(std::move(options)), statusLine_(options_.labelOut) {
  std::string dataDir = AbsoluteOrEmpty(options_.dataDir);
  if (dataDir.empty()) throw std::runtime_error("no data directory given");
  EngineServices services;
  // The VM first: a host that cannot start leaves no data directory behind.
  if (options_.java) services.java = StartDesktopJava(*options_.java);
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) throw std::runtime_error("cannot create data directory " + dataDir + ": " + ec.message());

  // With a JVM the phone's stand-ins write their own lines to stderr: ours then go out one
  // by one, in order with theirs.
  auto log = std::make_unique<StreamLog>(stderr, &statusLine_, !options_.java);
  // The engine takes ownership of the log below; this plain pointer stays for TapLog and is valid
  // as long as engine_ lives.
  log_ = log.get();
  services.log = std::move(log);
  services.settings = std::make_unique<SqliteSettings>(
      (std::filesystem::path(dataDir) / kSettingsFileName).string());
  services.resources = std::make_unique<DirResources>(options_.resourcesDir);
  auto device = std::make_unique<DesktopDevice>(std::getenv("DISPLAY") != nullptr);
  device->MutableInfo().storageFreeBytes = options_.freeSpace;
  services.device = std::move(device);
  services.http = std::make_unique<CurlHttpClient>();
  services.codeRuntime = std::make_unique<LuaRuntime>();
  if (options_.freeSpace)
    services.files = std::make_unique<ReportedFreeSpace>(*options_.freeSpace);
  else
    services.files = std::make_unique<PosixFileSystem>();
  services.application.identifier = options_.identifier;
  services.application.persistentDataPath = dataDir;
  services.application.streamingAssetsPath = AbsoluteOrEmpty(options_.packageDir);
  services.application.webShell = options_.webShell;
  engine_ = std::make_unique<Engine>(std::move(services));
  // Both sides must be positive; with only one given, the engine keeps its own size.
  if (options_.screenWidth > 0 && options_.screenHeight > 0) {
    engine_->GetScreen().width = options_.screenWidth;
    engine_->GetScreen().height = options_.screenHeight;
  }
  terminal_ = statusLine_.terminal();
}

// The log inside the engine points at statusLine_, which is declared before engine_ and therefore
// outlives it.
DesktopHost::~DesktopHost() {
  statusLine_.End();
}

void DesktopHost::TapLog(std::function<void(LogLevel, std::string_view)> tap) {
  log_->SetTap(std::move(tap));
}

void DesktopHost::Say(std::string_view line) {
  statusLine_.PrintAbove(stderr, std::string(line) + "\n");
}

uint64_t DesktopHost::Run() {
  // Cleared before the handlers go in, so a signal that ended an earlier Run does not end this one
  // at once.
  g_stopSignal = 0;
  auto previousInt = std::signal(SIGINT, OnStopSignal);
  auto previousTerm = std::signal(SIGTERM, OnStopSignal);
  // Game code that never returns is stopped from inside (the flag is read between frames).
  if (engine_->HasCodeRuntime())
    engine_->GetCodeRuntime().SetStopCheck([] { return g_stopSignal != 0; });

  using Clock = std::chrono::steady_clock;
  const auto period = options_.fps > 0 ? std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(1.0 / options_.fps))
                                       : Clock::duration::zero();
  auto last = Clock::now();
  auto nextFrame = last;
  uint64_t frames = 0;
  // Also forgets a Stop asked for before Run; only one made from here on counts.
  stopReason_.reset();
  frameTimes_.Clear();
  // The terminal's focus reports are the app's focus changes (only when it is a terminal
  // on both sides: the host reads its input and draws the status line there).
  TerminalFocus terminalFocus(STDIN_FILENO, terminal_ ? options_.labelOut : nullptr);
  const auto onTerminalFocus = [this](bool hasFocus) {
    LogInfo(hasFocus ? "desktop host: the terminal gained focus"
                     : "desktop host: the terminal lost focus");
    engine_->SetApplicationFocus(hasFocus);
  };
  while (!engine_->QuitRequested() && !g_stopSignal && !stopReason_ &&
         (!options_.frames || frames < *options_.frames)) {
    terminalFocus.Poll(onTerminalFocus);
    // frameCount + 1 is the number the coming frame will have, so messages planned for frame 5 are
    // queued just before frame 5 runs.
    native_.SendDue(*engine_, engine_->GetTime().frameCount + 1);
    if (beforeFrameHook_) beforeFrameHook_(engine_->GetTime().frameCount + 1);
    auto now = Clock::now();
    // The first frame counts as one period long, like an engine's first delta.
    double delta = frames == 0 ? (options_.fps > 0 ? 1.0 / options_.fps : 0.0)
                               : std::chrono::duration<double>(now - last).count();
    last = now;
    // The first delta is made up, not measured, so it stays out of the statistics.
    if (frames > 0) frameTimes_.Add(delta * 1000);
    engine_->RunFrame(delta);
    ++frames;
    if (frameHook_) frameHook_();
    DrawLabel();
    DrawProgress();

    if (options_.fps > 0) {
      nextFrame += period;
      // Lateness of up to one period is caught up by skipping the sleep. At 60 fps, 10 ms late
      // keeps the schedule, while 40 ms late exceeds the 16.7 ms period and starts a new schedule
      // from now.
      if (Clock::now() > nextFrame + period) nextFrame = Clock::now();  // fell behind: no burst
      // The network phase gets the time up to the next frame's start; the sleep covers whatever it
      // leaves unused.
      engine_->RunNetworkPhase(nextFrame);
      std::this_thread::sleep_until(nextFrame);
    } else {
      engine_->RunNetworkPhase(Clock::now());
    }
  }
  statusLine_.End();
  stopSignal_.reset();
  // An app quit takes precedence: if a signal arrived as well, StopSignal stays empty and the log
  // line names the quit.
  if (g_stopSignal != 0 && !engine_->QuitRequested()) stopSignal_ = g_stopSignal.load();
  const std::string why = engine_->QuitRequested() ? "the app quit"
                          : stopSignal_            ? (*stopSignal_ == SIGINT ? "SIGINT" : "SIGTERM")
                          : stopReason_            ? *stopReason_
                                                   : "frame limit";
  LogInfo("desktop host: stopped after " + std::to_string(frames) + " frames (" + why + ")");
  std::signal(SIGINT, previousInt);
  std::signal(SIGTERM, previousTerm);
  engine_->GetSettings().Save();
  return frames;
}

DesktopHost::FrameStats DesktopHost::FrameTimeStats() const {
  FrameStats stats;
  stats.frames = frameTimes_.Count();
  // At 60 fps the target is about 16.67 ms, to be compared with the measured times below.
  stats.targetMs = options_.fps > 0 ? 1000.0 / options_.fps : 0;
  stats.medianMs = frameTimes_.AtMs(0.5);
  stats.p99Ms = frameTimes_.AtMs(0.99);
  stats.maxMs = frameTimes_.LongestMs();
  return stats;
}

void DesktopHost::DrawLabel() {
  TextLabel* label = label_.Get();
  // The revision tells whether the label changed, so an unchanged label costs no output. With no
  // label to watch, nothing is drawn.
  if (!label || label->revision() == drawnRevision_) return;
  drawnRevision_ = label->revision();
  labelText_ = label->text();
  if (terminal_) {
    ShowStatus();
  } else {
    std::fprintf(options_.labelOut, "%s\n", labelText_.c_str());
    std::fflush(options_.labelOut);
  }
}

void DesktopHost::DrawProgress() {
  std::string text = progress_ ? progress_() : std::string();
  const auto now = std::chrono::steady_clock::now();
  // At least one of the two texts is empty here: both empty means there is still no work, exactly
  // one means that work has just begun or ended.
  if (text.empty() || progressText_.empty()) {
    // Work began or ended: the status line changes at once.
    if (text.empty() == progressText_.empty()) return;
    progressText_ = std::move(text);
    // Off a terminal the start is not logged, only timed: work beginning at 0 s is logged at about
    // 1 s, then 3 s and 5 s. If it ends before the first of these, no line appears.
    progressDueAt_ = After(now, terminal_ ? kProgressRedrawSeconds : kProgressFirstLogSeconds);
  } else if (now >= progressDueAt_) {
    progressText_ = std::move(text);
    progressDueAt_ = After(now, terminal_ ? kProgressRedrawSeconds : kProgressLogSeconds);
    if (!terminal_) LogInfo("desktop host: " + progressText_);
  } else {
    return;
  }
  if (terminal_) ShowStatus();
}

void DesktopHost::ShowStatus() {
  statusLine_.Show(progressText_.empty() ? labelText_ : labelText_ + "  " + progressText_);
}

}  // namespace hotlaunch::platform
