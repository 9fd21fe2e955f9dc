/*
 * Defines the run command and carries out one launch in the desktop host. AddRunCommand binds the
 * command-line options to a RunOptions; Run turns them into host settings, sets up the scene,
 * hooks its callbacks into the host and blocks in host.Run() until the run ends. Meanwhile
 * GameStartWatch follows the launcher frame by frame, and LaunchReport collects the log.
 * Afterwards Run compares the storage records from before and after, fills one RunSummary and
 * settles the exit code.
 */
#include "tools/hotlaunch/run_command.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>

#include "hotlaunch/buildinfo/b_game_version.h"
#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/gameapi/host_setup.h"
#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/ports/desktop/desktop_android.h"
#include "hotlaunch/ports/desktop/desktop_host.h"
#include "hotlaunch/ports/portable/dir_resources.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/update/release_statement.h"
#include "hotlaunch/update/state_files.h"
#include "tools/hotlaunch/config_check.h"
#include "tools/hotlaunch/launch_report.h"
#include "tools/hotlaunch/run_progress.h"
#include "tools/hotlaunch/run_scene.h"

namespace hotlaunch::tools {

// CLI11 keeps references to the fields of options and writes them while parsing, so options has to
// outlive app and hold its defaults before this call. The saved command pointer later tells Run
// whether the user chose this subcommand.
void AddRunCommand(CLI::App& app, RunOptions& options) {
  CLI::App* run = app.add_subcommand("run", "Run a launch in the desktop host");
  options.command = run;
  run->add_option("--data", options.dataDir, "Writable storage directory (created when missing)")
      ->required();
  run->add_option("--package", options.packageDir, "Packaged read-only assets directory")
      ->check(CLI::ExistingDirectory);
  run->add_option("--resources", options.resourcesDir,
                  "Built-in text resources directory (GameVersion.json, config.json)")
      ->required()
      ->check(CLI::ExistingDirectory);
  run->add_option("--fps", options.fps, "Target frame rate; 0 runs frames back to back")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  run->add_option("--downloads", options.downloads,
                  "Content files the update pass fetches at once (the launcher's "
                  "DownloadsInFlight, 1 by default: one after the other)")
      ->check(CLI::Range(1, launcher::LoadDll::kMaxDownloadsInFlight));
  run->add_option("--ca-file", options.caFile,
                  "Certificates to trust instead of the system's (a PEM file; the launcher "
                  "configuration's caFile otherwise)")
      ->check(CLI::ExistingFile);
  // The transform runs before the range check, so 2K reaches it as 2048.
  run->add_option("--free-space", options.freeSpace,
                  "The free space the storage reports, in bytes (K, M and G suffixes are "
                  "powers of 1024): the update pass then behaves as on a phone that full")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(int64_t{0}, std::numeric_limits<int64_t>::max()));
  run->add_flag("--http2-prior-knowledge", options.http2PriorKnowledge,
                "Speak HTTP/2 from the first byte on cleartext http (the configuration's "
                "http2PriorKnowledge)");
  run->add_option("--frames", options.frames,
                  "Stop after this many frames (default: until the app quits)")
      ->check(CLI::Validator(
          [](std::string& text) {
            // An empty result accepts the text. "007" passes, while "0", "000", "-1" and "2.5" are
            // refused: the first search looks for a non-digit, the second for a digit other than
            // zero.
            const bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            return digits && text.find_first_not_of('0') != std::string::npos
                       ? std::string()
                       : "at least 1 (a whole number of frames), got " + text;
          },
          "N>=1"));
  run->add_option("--sdk-init", options.sdkInit,
                  "What the scripted native side reports about its SDK after start-up")
      ->capture_default_str()
      ->check(CLI::IsMember({"success", "fail", "fail-then-success", "never"}));
  run->add_option("--sdk", options.sdk,
                  "SDK implementation: desktop (B_SdkPC) or android (the build record's rule)")
      ->capture_default_str()
      ->check(CLI::IsMember({"desktop", "android"}));
  run->add_option("--device", options.deviceFile,
                  "With --sdk android: a JSON device profile the phone's stand-ins answer from")
      ->check(CLI::ExistingFile);
  run->add_option("--native-script", options.nativeScript,
                  "Replay native-side messages and focus changes: lines "
                  "'at-frame N OBJECT METHOD [TEXT]', 'at-frame N focus-lost|focus-gained'")
      ->check(CLI::ExistingFile);
  run->add_flag("--web", options.web,
                "Run as a web build in a web shell: the bundles straight into memory");
  // The validator calls the same ParseScreenSize as Run, so a size accepted here is also
  // understood there.
  run->add_option("--screen", options.screen, "Screen size in pixels, WxH (default 720x1280)")
      ->check(CLI::Validator(
          [](std::string& text) {
            return ParseScreenSize(text) ? std::string()
                                         : "expected WxH with whole numbers from 1 to " +
                                               std::to_string(kMaxScreenSide) + ", got " + text;
          },
          "WxH"));
  run->add_option("--dump-scene", options.dumpScene,
                  "When the host stops, write the scene as JSON to this file");
  run->add_option("--json", options.json,
                  "When the host stops, write a summary of the launch as one line of JSON to "
                  "this file (- for stdout, where the label then does not go)");
  run->add_option("--expect-version", options.expectVersion,
                  "Exit with 4 unless the release that started has this version text");
  // These numbers repeat what Run returns; the two have to change together.
  run->footer(
      "Exit codes:\n"
      "  0    the app quit, --frames ran out, or SIGTERM stopped it\n"
      "  2    bad options, or the host cannot start (the message says why)\n"
      "  3    the game could not start (the last line says why)\n"
      "  4    another release started than --expect-version names (or none)\n"
      "  130  interrupted by SIGINT (Ctrl-C)");
}

namespace {
// The first text label in the tree of `object`, depth first.
platform::TextLabel* FindLabel(platform::GameObject& object) {
  // An object's own label wins over its children's, and each child's subtree is searched before
  // the next sibling; null means no label anywhere below.
  if (auto* label = object.GetComponent<platform::TextLabel>()) return label;
  for (const auto& child : object.children())
    if (auto* label = FindLabel(*child)) return label;
  return nullptr;
}

// Follows the game start: after the hand-over the game's own label becomes the status
// line (the game's window is the terminal); a failed start ends the run after a grace
// period in which reports still go out.
class GameStartWatch {
 public:
  GameStartWatch(platform::DesktopHost& host, launcher::LoadDll& launcher)
      : host_(host), launcher_(&launcher), startTime_(std::chrono::steady_clock::now()) {}

  // Said once when the native side will not start the launch by itself.
  void HintAfter(std::chrono::seconds wait, std::string hint) {
    hintWait_ = wait;
    hint_ = std::move(hint);
  }

  void AfterFrame() {
    // The launcher may be gone in a later frame; state_ and the measured values then keep what was
    // last seen.
    launcher::LoadDll* launcher = launcher_.Get();
    if (!launcher) return;
    using State = launcher::LoadDll::GameStartState;
    const uint64_t frame = host_.engine().GetTime().frameCount;
    // The hint speaks up only while the launch has not started, and clearing the text is what
    // limits it to one warning.
    if (!hint_.empty() && !launcher->LaunchStarted() &&
        std::chrono::steady_clock::now() - startTime_ >= hintWait_) {
      platform::LogWarning("desktop host: " + hint_);
      hint_.clear();
    }
    // Recorded before the hand-over check below, which dereferences launchFrame_. A launch first
    // seen at frame 12 and a game handed over at frame 90 give 78 frames; both seen in one frame
    // give 0.
    if (launcher->LaunchStarted() && !launchFrame_) {
      launchFrame_ = frame;
      launchTime_ = std::chrono::steady_clock::now();
    }
    state_ = launcher->GameStart();
    if (launcher->GameStart() == State::HandedOver && !watchingGame_) {
      watchingGame_ = true;
      // Time to game: what a player waits once the native side is ready.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - launchTime_);
      timeToGameMs_ = ms.count();
      framesToGame_ = static_cast<int64_t>(frame - *launchFrame_);
      platform::LogInfo("desktop host: the game took over " + std::to_string(*framesToGame_) +
                        " frames (" + std::to_string(ms.count()) + " ms) after OnSdkInitSuccess");
      // Without a Game object or a label in it, the host stays with the label that Run gave it.
      if (platform::GameObject* game = host_.engine().GetScene().Find("Game"))
        if (platform::TextLabel* label = FindLabel(*game)) host_.WatchLabel(*label);
    }
    // failedAt_ is set once and starts the grace period. The stop test after it runs in this frame
    // too, so with no report pending the host is told to stop at once; otherwise that happens when
    // the count reaches 0 or kFailureGraceSeconds have passed.
    if (launcher->GameStart() == State::Failed && !failedAt_) {
      failedAt_ = std::chrono::steady_clock::now();
      // The cause follows as the run's last line, once the reports are out.
      host_.engine().GetLog().Flush();
      host_.Say(
          "hotlaunch: the game could not start; exiting once the reports already started "
          "have gone out (at most " +
          std::to_string(kFailureGraceSeconds) + " s)");
    }
    // The reports run as tasks of the SDK manager's object, retries and their pauses too.
    if (failedAt_ && (ReportsPending() == 0 || std::chrono::steady_clock::now() - *failedAt_ >=
                                                   std::chrono::seconds(kFailureGraceSeconds)))
      host_.Stop("the game could not start");
  }
  bool Failed() const { return failedAt_.has_value(); }
  // Tasks on the SDK manager's object: its step reports (the game's own coroutines too,
  // which a game that did not start has few of).
  size_t ReportsPending() {
    // The object is looked up by name on each call, and a missing object or manager counts as 0
    // pending, which ends the grace period.
    platform::GameObject* object = host_.engine().GetScene().Find("B_SDKManager");
    const auto* manager = object ? object->GetComponent<sdk::B_SDKManager>() : nullptr;
    return manager ? manager->RunningCoroutineCount() : 0;
  }
  bool LaunchStarted() const { return launchFrame_.has_value(); }
  // The game's code took over (or is taking over): a release started.
  bool GameStarted() const {
    using State = launcher::LoadDll::GameStartState;
    // HandingOver counts as well, so a run that stops in the middle of the hand-over still reports
    // its release and can satisfy --expect-version.
    return state_ == State::HandingOver || state_ == State::HandedOver;
  }
  std::string GameStartName() const {
    using State = launcher::LoadDll::GameStartState;
    switch (state_) {
      case State::NotStarted:
        return "not started";
      case State::Running:
        return "running";
      case State::Failed:
        return "failed";
      case State::HandingOver:
        return "handing over";
      case State::HandedOver:
        return "handed over";
    }
    return "?";
  }
  const std::optional<int64_t>& TimeToGameMs() const { return timeToGameMs_; }
  const std::optional<int64_t>& FramesToGame() const { return framesToGame_; }

 private:
  platform::DesktopHost& host_;
  platform::ObjectRef<launcher::LoadDll> launcher_;
  bool watchingGame_ = false;
  // Empty until the launch starts; launchTime_ has a meaning only once this is set.
  std::optional<uint64_t> launchFrame_;
  std::chrono::steady_clock::time_point launchTime_;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
  std::chrono::steady_clock::time_point startTime_;
  std::chrono::seconds hintWait_{0};
  std::string hint_;
  // A copy of the launcher's state, so GameStarted and GameStartName can answer after host.Run()
  // without the launcher.
  launcher::LoadDll::GameStartState state_ = launcher::LoadDll::GameStartState::NotStarted;
  std::optional<int64_t> timeToGameMs_, framesToGame_;
};

// What to say when the scripted native side never sends OnSdkInitSuccess.
std::string WaitHint(const std::string& mode) {
  // Run calls this for "never" and "fail" alone. The closing words are a line to paste into a
  // script, with N left for the user to fill in.
  return "the launch waits for OnSdkInitSuccess, which --sdk-init " + mode + " does not send" +
         (mode == "fail" ? " (it sends OnSdkInitFail only)" : "") +
         ": run with --sdk-init success, or send it from a --native-script file with a line "
         "'at-frame N " +
         std::string(launcher::kLauncherObjectName) + " OnSdkInitSuccess'";
}

// Appends to whatever the native script already holds. "never" matches no branch and adds nothing,
// so the launch then waits for a message from the user's own script.
void ScriptSdkInit(platform::NativeScript& native, const std::string& mode) {
  const std::string launcher(launcher::kLauncherObjectName);
  if (mode == "success") {
    native.Add({kSdkAnswerFrame, launcher, "OnSdkInitSuccess", ""});
  } else if (mode == "fail") {
    native.Add({kSdkAnswerFrame, launcher, "OnSdkInitFail", ""});
  } else if (mode == "fail-then-success") {
    native.Add({kSdkAnswerFrame, launcher, "OnSdkInitFail", ""});
    native.Add({kSdkSecondAnswerFrame, launcher, "OnSdkInitSuccess", ""});
  }
}

// The version text of the release storage records ("ver.txt"), its first line; none when
// there is none.
std::optional<std::string> RecordedVersion(const std::string& dataDir) {
  std::optional<std::string> text =
      platform::ReadFile(dataDir + "/" + std::string(update::StateNames::kLocalVersion));
  if (!text) return std::nullopt;
  // With no line end, find_first_of gives npos and substr keeps the whole text; "1.4.2\r\n"
  // becomes "1.4.2". An empty file yields an empty text, which differs from none.
  return text->substr(0, text->find_first_of("\r\n"));
}

// The serial of the signed statement storage keeps for `version`; none for an unsigned one.
std::optional<int64_t> RecordedSerial(const std::string& dataDir, const std::string& version) {
  std::optional<std::string> text =
      platform::ReadFile(dataDir + "/" + std::string(update::ReleaseStatement::kLocalName));
  if (!text) return std::nullopt;
  try {
    const update::ReleaseStatement statement = update::ReleaseStatement::ReadUnchecked(*text);
    // The kept statement may belong to another release, so its serial counts only when the
    // versions match. An unreadable statement ends as no serial instead of failing the run.
    if (statement.version == version) return statement.serial;
  } catch (const update::StatementError&) {
  }
  return std::nullopt;
}

// "-" is stdout; a file is replaced in one step, so a script never reads half of it.
void WriteRunSummary(const std::string& target, const std::string& json) {
  if (target == "-") {
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // A failure is reported but leaves the exit code alone, which the JSON text already contains.
  try {
    platform::WriteFileAtomically(target, json);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch: cannot write the summary %s: %s\n", target.c_str(), e.what());
  }
}

// The same answers, given by the Java activity's SDK instead.
std::vector<platform::SdkInitAnswer> SdkInitPlan(const std::string& mode) {
  if (mode == "success") return {{kSdkAnswerFrame, true}};
  if (mode == "fail") return {{kSdkAnswerFrame, false}};
  if (mode == "fail-then-success") return {{kSdkAnswerFrame, false}, {kSdkSecondAnswerFrame, true}};
  return {};
}
}  // namespace

int Run(const RunOptions& options) {
  // A CLI11 command converts to true when it was given on the command line; for another subcommand
  // this returns 0 with nothing done.
  if (!options.command || !*options.command) return 0;
  // The host refuses a build without a sound version record before it makes anything in
  // the data directory.
  buildinfo::B_GameVersion record;
  try {
    platform::DirResources resources(options.resourcesDir);
    record = buildinfo::B_UpdateData::ReadGameVersion(resources);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch: cannot start: %s\n", e.what());
    return 2;
  }
  platform::DesktopHostOptions hostOptions;
  hostOptions.dataDir = options.dataDir;
  hostOptions.packageDir = options.packageDir;
  hostOptions.resourcesDir = options.resourcesDir;
  hostOptions.fps = options.fps;
  // These are static members of LoadDll, shared by the whole process, and are set before the
  // launcher is created. Without --downloads they stay untouched.
  if (options.downloads) {
    launcher::LoadDll::DownloadsInFlight = *options.downloads;
    launcher::LoadDll::DownloadsInFlightFromHost = true;
  }
  hostOptions.frames = options.frames;
  hostOptions.webShell = options.web;
  if (std::optional<ScreenSize> screen = ParseScreenSize(options.screen)) {
    hostOptions.screenWidth = screen->width;
    hostOptions.screenHeight = screen->height;
  }
  const bool android = options.sdk == "android";
  try {
    platform::DeviceProfile profile;
    // The option's own check covers the file alone, so the dependence on --sdk android is enforced
    // here; the throw ends in the catch below with exit code 2.
    if (!options.deviceFile.empty()) {
      if (!android) throw std::runtime_error("--device needs --sdk android");
      profile = platform::ParseDeviceProfile(platform::ReadWholeFile(options.deviceFile),
                                             options.deviceFile);
    }
    hostOptions.freeSpace = options.freeSpace ? options.freeSpace : profile.freeDiskSpace;
    if (android) {
      hostOptions.java.emplace().classPath = {platform::FindHostJar()};
      if (profile.packageName) hostOptions.identifier = *profile.packageName;
    }
    // Read and checked before the host makes anything in the data directory.
    platform::NativeScript script;
    if (!options.nativeScript.empty())
      script.AddScript(platform::ReadWholeFile(options.nativeScript), options.nativeScript);
    // The release storage records before the run, beside what the run does to it.
    const std::optional<std::string> versionBefore = RecordedVersion(options.dataDir);
    if (options.json == "-") hostOptions.labelOut = stderr;  // stdout holds the summary alone
    // Outlives the host, whose log hands it every entry to the end.
    LaunchReport report;
    platform::DesktopHost host(hostOptions);
    host.TapLog(
        [&report](platform::LogLevel level, std::string_view text) { report.Take(level, text); });
    // Replaces the host's script, so it has to come before ScriptSdkInit below, whose messages
    // would otherwise be lost.
    host.nativeSide() = std::move(script);
    if (!options.caFile.empty() || options.http2PriorKnowledge) {
      platform::HttpClient& http = host.engine().GetHttp();
      // The current settings are read, changed and written back, so the others keep their values.
      // The flag can switch prior knowledge on but not off, and the certificate path is made
      // absolute so it no longer depends on the working directory.
      platform::HttpClient::Settings settings = http.GetSettings();
      if (!options.caFile.empty())
        settings.caFile = std::filesystem::absolute(options.caFile).string();
      settings.http2PriorKnowledge = settings.http2PriorKnowledge || options.http2PriorKnowledge;
      http.SetSettings(settings);
    }
    launcher::StartScene scene;
    // A version record problem is caught here for its "cannot start" wording; other exceptions
    // reach the outer catch, and both give exit code 2.
    try {
      scene = gameapi::SetUpHost(
          host.engine(), android ? gameapi::HostSdk::BuildRecord : gameapi::HostSdk::Desktop);
    } catch (const buildinfo::GameVersionError& e) {
      std::fprintf(stderr, "hotlaunch: cannot start: %s\n", e.what());
      return 2;
    }
    host.WatchLabel(*scene.label);
    GameStartWatch watch(host, *scene.launcher);
    // Said before the launch, where the launcher would say it late or not at all.
    for (const std::string& problem :
         CheckLaunchConfiguration(record, options.resourcesDir, options.packageDir))
      platform::LogWarning("desktop host: " + problem);
    // With a frame limit the run ends by itself, so the hint is for open-ended runs whose SDK mode
    // sends no success.
    if (!options.frames && (options.sdkInit == "never" || options.sdkInit == "fail"))
      watch.HintAfter(std::chrono::seconds(kWaitHintSeconds), WaitHint(options.sdkInit));
    // This and the callbacks below hold references to locals of this block, which stay alive until
    // host.Run() has returned.
    host.OnFrame([&watch] { watch.AfterFrame(); });
    DownloadMeter meter;
    // The launcher is held through an ObjectRef, and the progress text is empty once it is gone.
    host.ShowProgress([&meter, watched = platform::ObjectRef<launcher::LoadDll>(scene.launcher)] {
      const launcher::LoadDll* l = watched.Get();
      return l ? meter.Describe(l->DownloadProgress(), DownloadMeter::Clock::now()) : std::string();
    });
    // Declared outside the branch so it lives through host.Run(), whose before-frame callback uses
    // it. One side answers for the SDK: DesktopAndroid by its plan, or the native script in a
    // desktop run.
    std::optional<platform::DesktopAndroid> androidSide;
    if (android) {
      androidSide.emplace(host.engine(), profile, SdkInitPlan(options.sdkInit));
      host.BeforeFrame([&androidSide](uint64_t frame) { androidSide->BeforeFrame(frame); });
    } else {
      ScriptSdkInit(host.nativeSide(), options.sdkInit);
    }
    // Blocks until the app quits, the frame limit is reached, a signal arrives or GameStartWatch
    // calls Stop; the summary is built from what is left after it.
    host.Run();
    // How evenly the frames went (the game-start benchmark reads this line).
    const platform::DesktopHost::FrameStats f = host.FrameTimeStats();
    char frames[200];
    std::snprintf(frames, sizeof frames,
                  "desktop host: frame times of %zu frames at a target of %.1f ms: median %.2f "
                  "ms, 99th percentile %.2f ms, longest %.2f ms",
                  f.frames, f.targetMs, f.medianMs, f.p99Ms, f.maxMs);
    platform::LogInfo(frames);
    host.engine().GetLog().Flush();
    if (!options.dumpScene.empty()) WriteSceneDump(host.engine(), options.dumpScene);
    RunSummary summary;
    summary.report = &report;
    const std::optional<std::string> versionAfter = RecordedVersion(options.dataDir);
    // outcome is filled in only when the launch started and an update pass ran; a web run needs no
    // pass for it.
    if (watch.LaunchStarted() && (report.UpdatePassRan() || options.web))
      summary.outcome = report.Outcome(versionBefore, versionAfter);
    // summary.release stays empty unless the game started, even if storage records a version. A
    // web run takes the version from the log report, since its bundles go straight into memory.
    if (watch.GameStarted()) {
      summary.release = options.web ? report.WebVersion() : versionAfter;
      if (summary.release) summary.serial = RecordedSerial(options.dataDir, *summary.release);
    }
    summary.gameStart = watch.GameStartName();
    summary.timeToGameMs = watch.TimeToGameMs();
    summary.framesToGame = watch.FramesToGame();
    summary.frames = f.frames;
    summary.targetMs = f.targetMs;
    summary.medianMs = f.medianMs;
    summary.p99Ms = f.p99Ms;
    summary.maxMs = f.maxMs;
    // Ctrl-C interrupts a run; SIGTERM is how a supervisor or a script ends one cleanly.
    summary.exitCode = host.StopSignal() == SIGINT ? 128 + SIGINT
                       : watch.Failed()            ? kGameStartFailedExit
                       : options.expectVersion && summary.release != options.expectVersion
                           ? kUnexpectedReleaseExit
                           : 0;
    // The exit code is settled first so that the JSON holds it. Its tests go in order of weight:
    // SIGINT gives 130 (128 + 2) even after a failed start, a failed start gives its own code even
    // with --expect-version, and an empty release differs from the expected text, so it counts as
    // unexpected.
    if (!options.json.empty()) WriteRunSummary(options.json, RunSummaryJson(summary));
    // The last line says why, wherever the lines before it went.
    if (watch.Failed())
      std::fprintf(stderr, "hotlaunch: the game could not start: %s\n",
                   report.problems.Cause().c_str());
    else if (summary.exitCode == kUnexpectedReleaseExit)
      std::fprintf(stderr, "hotlaunch: release %s started, not %s (--expect-version)\n",
                   summary.release ? summary.release->c_str() : "(none)",
                   options.expectVersion->c_str());
    return summary.exitCode;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch: %s\n", e.what());
    return 2;
  }
}

}  // namespace hotlaunch::tools
