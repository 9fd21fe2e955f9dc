// The scene dump: every object with its components and their public state, in one stable
// JSON form.
#include "hotlaunch/platform/scene_dump.h"

#include <gtest/gtest.h>

#include "hotlaunch/platform/canvas_scaler.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/image.h"
#include "hotlaunch/platform/layout_rect.h"
#include "hotlaunch/platform/text_label.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::platform {
namespace {

// Has no state of its own, so the dump shows it as a bare class name.
class Probe : public Component {};

TEST(SceneDumpTest, ObjectsComponentsAndTheirStateInTheDocumentedForm) {
  testing::TestHost host;
  host.engine().GetScreen().width = 1920;
  host.engine().GetScreen().height = 1080;
  Scene& scene = host.engine().GetScene();
  GameObject& canvas = scene.CreateGameObject("Canvas");
  auto& scaler = canvas.AddComponent<CanvasScaler>();
  scaler.referenceResolution = {720, 1280};
  scaler.matchWidthOrHeight = 1;
  GameObject& side = scene.CreateGameObject("Side", &canvas);
  // An inactive object stays in the dump with "active":false, along with its components and its
  // place under the parent.
  side.SetActive(false);
  auto& rect = side.AddComponent<LayoutRect>();
  rect.anchorMin = {0, 0};
  rect.anchorMax = {0, 1};
  rect.pivot = {0, 0.5f};
  rect.sizeDelta = {777.77783f, 0};
  // Turns off the component, not the object, so the dump shows "active":true on the object and
  // "enabled":false on its Image.
  scene.CreateGameObject("Image", &canvas).AddComponent<Image>().enabled = false;
  GameObject& gone = scene.CreateGameObject("Gone");
  GameObject& label = scene.CreateGameObject("Label");
  label.AddComponent<TextLabel>().SetText("启动中10%");
  label.AddComponent<Probe>();
  host.engine().GetCodeRuntime().LoadModule(
      "Main", "local Main = {}\nhotlaunch.RegisterComponent('GameMain', Main)\n");
  // A scripted component is dumped under its registered name, "GameMain", not under the module
  // name "Main".
  host.engine().GetCodeRuntime().AddComponent(label, "GameMain", {});
  // No frame runs after this, so the object has not left the scene yet; the dump must already
  // leave "Gone" out.
  scene.Destroy(gone);

  // Compares the whole text, so key order, spacing and number format are all part of the form.
  // Children nest inside their parent, and an empty child list is still written as [].
  EXPECT_EQ(
      WriteJson(DescribeScene(host.engine())),
      R"({"format":1,"screen":{"width":1920,"height":1080},"objects":[)"
      R"({"name":"Canvas","active":true,"components":[{"class":"CanvasScaler",)"
      R"("referenceResolution":{"x":720,"y":1280},"matchWidthOrHeight":1}],"children":[)"
      R"({"name":"Side","active":false,"components":[{"class":"LayoutRect",)"
      R"("anchorMin":{"x":0,"y":0},"anchorMax":{"x":0,"y":1},"pivot":{"x":0,"y":0.5},)"
      R"("anchoredPosition":{"x":0,"y":0},"sizeDelta":{"x":777.77783,"y":0}}],"children":[]},)"
      R"({"name":"Image","active":true,"components":[{"class":"Image","enabled":false}],)"
      R"("children":[]}]},)"
      R"({"name":"Label","active":true,"components":[{"class":"TextLabel","text":"启动中10%"},)"
      R"({"class":"Probe"},{"class":"GameMain"}],"children":[]}]})");
}

TEST(SceneDumpTest, FloatsReadBackAsTheSame32BitValue) {
  // The text must be the short form that reads back as the same float: 0.1f gives 0.1, not the
  // longer digits of its value widened to double. JSON has no infinity or NaN, so both become
  // null.
  const std::pair<float, const char*> cases[] = {
      {24.0f, "24"},    {0.5625f, "0.5625"}, {777.7778f, "777.7778"}, {-76.0f, "-76"},
      {1e20f, "1e+20"}, {0.1f, "0.1"},       {1.0f / 0.0f, "null"},   {0.0f / 0.0f, "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(WriteJson(JsonOfFloat(value)), text) << text;
}

}  // namespace
}  // namespace hotlaunch::platform
