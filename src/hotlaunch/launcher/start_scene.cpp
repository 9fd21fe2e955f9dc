#include "hotlaunch/launcher/start_scene.h"

namespace hotlaunch::launcher {

StartScene BuildStartScene(platform::Scene& scene) {
  // The loading canvas: side pieces for wide screens and the loading image.
  platform::GameObject& canvas = scene.CreateGameObject("Canvas");
  platform::GameObject& sides = scene.CreateGameObject("MatchSide", &canvas);
  sides.SetActive(false);
  scene.CreateGameObject("Left", &sides);
  scene.CreateGameObject("Right", &sides);
  scene.CreateGameObject("Image", &canvas);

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
