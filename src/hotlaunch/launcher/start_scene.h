#pragma once
// The start scene: the object that carries the launcher with its loading label, and the
// loading canvas.
#include <string_view>

#include "hotlaunch/launcher/load_dll.h"
#include "hotlaunch/platform/scene.h"
#include "hotlaunch/platform/text_label.h"

namespace hotlaunch::launcher {

// The name by which the native side addresses the launcher.
inline constexpr std::string_view kLauncherObjectName = "LoadDll";

struct StartScene {
  LoadDll* launcher;
  platform::TextLabel* label;
};

// Builds the scene and creates the launcher (running its creation step). Errors of the
// creation step (an unreadable build version record) reach the caller; nothing of the
// launcher is left behind then.
StartScene BuildStartScene(platform::Scene& scene);

}  // namespace hotlaunch::launcher
