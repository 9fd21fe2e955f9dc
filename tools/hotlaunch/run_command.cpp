#include "tools/hotlaunch/run_command.h"

#include <cstdio>
#include <exception>

#include "launcher/b_game_version.h"
#include "launcher/start_scene.h"
#include "platform/desktop/desktop_host.h"
#include "platform/desktop/sqlite_settings.h"

namespace hotlaunch::tools {

void AddRunCommand(CLI::App& app, RunOptions& options) {
  CLI::App* run = app.add_subcommand("run", "Run a launch in the desktop host");
  options.command = run;
  run->add_option("--data", options.dataDir, "Writable storage directory (created when missing)")
      ->required();
  run->add_option("--package", options.packageDir, "Packaged read-only assets directory");
  run->add_option("--resources", options.resourcesDir,
                  "Built-in text resources directory (GameVersion.json, config.json)")
      ->required()
      ->check(CLI::ExistingDirectory);
  run->add_option("--fps", options.fps, "Target frame rate; 0 runs frames back to back")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  run->add_option("--frames", options.frames,
                  "Stop after this many frames (default: until the app quits)")
      ->check(CLI::PositiveNumber);
  run->add_option("--sdk-init", options.sdkInit,
                  "What the scripted native side reports about its SDK after start-up")
      ->capture_default_str()
      ->check(CLI::IsMember({"success", "fail", "fail-then-success", "never"}));
}

namespace {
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
}  // namespace

int Run(const RunOptions& options) {
  if (!options.command || !*options.command) return 0;
  platform::DesktopHostOptions hostOptions;
  hostOptions.dataDir = options.dataDir;
  hostOptions.packageDir = options.packageDir;
  hostOptions.resourcesDir = options.resourcesDir;
  hostOptions.fps = options.fps;
  hostOptions.frames = options.frames;
  try {
    platform::DesktopHost host(hostOptions);
    launcher::StartScene scene;
    try {
      scene = launcher::BuildStartScene(host.engine().GetScene());
    } catch (const launcher::GameVersionError& e) {
      std::fprintf(stderr, "hotlaunch: cannot start: %s\n", e.what());
      return 2;
    }
    host.WatchLabel(*scene.label);
    ScriptSdkInit(host.nativeSide(), options.sdkInit);
    host.Run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch: %s\n", e.what());
    return 2;
  }
}

}  // namespace hotlaunch::tools
