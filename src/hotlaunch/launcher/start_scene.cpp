#include "hotlaunch/launcher/start_scene.h"

#include "hotlaunch/launcher/simple_match.h"
#include "hotlaunch/platform/canvas_scaler.h"
#include "hotlaunch/platform/image.h"
#include "hotlaunch/platform/layout_rect.h"

namespace hotlaunch::launcher {

namespace {
// A side bar along the left (x = 0) or right (x = 1) edge of the canvas, as tall as the
// canvas; its width is set by the screen fit.
void AddSidePiece(platform::Scene& scene, platform::GameObject& sides, const char* name,
                  float edge) {
  auto& rect = scene.CreateGameObject(name, &sides).AddComponent<platform::LayoutRect>();
  rect.anchorMin = {edge, 0};
  rect.anchorMax = {edge, 1};
  rect.pivot = {edge, 0.5f};
  rect.sizeDelta = {0, 0};
}

// The loading canvas, laid out for 720 by 1280 units: the side pieces for wide screens
// (hidden until the screen fit shows them) and the loading image (off until it is fitted).
void BuildLoadingCanvas(platform::Scene& scene) {
  platform::GameObject& canvas = scene.CreateGameObject("Canvas");
  auto& scaler = canvas.AddComponent<platform::CanvasScaler>();
  scaler.referenceResolution = {SimpleMatch::Standard_width, SimpleMatch::KuangPing_height};
  scaler.matchWidthOrHeight = 0;
  platform::GameObject& sides = scene.CreateGameObject("MatchSide", &canvas);
  sides.SetActive(false);
  AddSidePiece(scene, sides, "Left", 0);
  AddSidePiece(scene, sides, "Right", 1);
  platform::GameObject& image = scene.CreateGameObject("Image", &canvas);
  image.AddComponent<platform::Image>().enabled = false;
  canvas.AddComponent<SimpleMatch>();
}
}  // namespace

StartScene BuildStartScene(platform::Scene& scene) {
  BuildLoadingCanvas(scene);
  platform::GameObject& object = scene.CreateGameObject(std::string(kLauncherObjectName));
  auto& label = object.AddComponent<platform::TextLabel>();
  try {
    auto& launcher = object.AddComponent<LoadDll>(&label);
    return StartScene{&launcher, &label};
  } catch (...) {
    scene.Destroy(object);
    scene.FlushDestroyed();
    throw;
  }
}

}  // namespace hotlaunch::launcher
