// The screen fit of the loading canvas on screens of every shape, and the start scene's
// canvas fitted the same way.
#include "hotlaunch/launcher/simple_match.h"

#include <gtest/gtest.h>

#include <optional>

#include "hotlaunch/gameapi/game_api.h"
#include "hotlaunch/platform/canvas_scaler.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/image.h"
#include "hotlaunch/platform/layout_rect.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "launcher/launcher_fixture.h"

namespace hotlaunch::launcher {
namespace {

using platform::CanvasScaler;
using platform::GameObject;
using platform::Image;
using platform::LayoutRect;
using platform::Vector2;

// A canvas as a scene may lay it out, with the parts a case leaves out missing.
struct Canvas {
  GameObject* root = nullptr;
  CanvasScaler* scaler = nullptr;
  GameObject* sides = nullptr;
  LayoutRect* left = nullptr;
  LayoutRect* right = nullptr;
  Image* image = nullptr;
};

// Lays out the canvas but leaves SimpleMatch to the test, which has to add it last: adding the
// component runs the fit at once, without a frame, so parts created afterwards would not be seen
// by it.
Canvas BuildCanvas(platform::Scene& scene, bool withScaler, bool withSides, Vector2 reference) {
  Canvas c;
  c.root = &scene.CreateGameObject("Canvas");
  if (withScaler) {
    c.scaler = &c.root->AddComponent<CanvasScaler>();
    c.scaler->referenceResolution = reference;
    c.scaler->matchWidthOrHeight = 0.5f;  // neither answer, so every case shows what it set
  }
  if (withSides) {
    c.sides = &scene.CreateGameObject("MatchSide", c.root);
    // Hidden at first, so that a fit which shows the side pieces can be told from one that leaves
    // them alone.
    c.sides->SetActive(false);
    // The loop goes over the addresses of the two pointers, so each pass fills one of them. The
    // size {5, 7} is a marker: a width still at 5 means the piece was not touched.
    for (LayoutRect** piece : {&c.left, &c.right}) {
      *piece = &scene.CreateGameObject(piece == &c.left ? "Left" : "Right", c.sides)
                    .AddComponent<LayoutRect>();
      (*piece)->sizeDelta = {5, 7};
    }
  }
  // The image sits elsewhere in the scene: it is found by name.
  GameObject& elsewhere = scene.CreateGameObject("Elsewhere");
  c.image = &scene.CreateGameObject("Image", &elsewhere).AddComponent<Image>();
  // Disabled here so that the fit has to be what enables it.
  c.image->enabled = false;
  return c;
}

TEST(SimpleMatchTest, FitsEveryScreenShape) {
  struct Case {
    int w, h;
    bool withScaler = true, withSides = true;
    Vector2 sceneReference{720, 1280};
    bool wide;
    // Left empty also for wide screens without side pieces, and for canvases without a scaler.
    std::optional<float> side{};  // the width of each side piece; none: untouched
  };
  // A screen is wide when width / height is above 9/16 = 0.5625. Each side piece then gets half of
  // what a canvas 1280 high has beyond a width of 720: for 1080x1800, 1280 * 1080 / 1800 = 768,
  // and (768 - 720) / 2 = 24; for 1536x2048, (960 - 720) / 2 = 120. Without a scaler nothing is
  // fitted, so even the 0.6 screen does not count as wide.
  const Case cases[] = {
      {.w = 1080, .h = 1920, .wide = false},                    // exactly 9:16
      {.w = 1080, .h = 1800, .wide = true, .side = 24.0f},      // 0.6
      {.w = 1536, .h = 2048, .wide = true, .side = 120.0f},     // 0.75
      {.w = 1920, .h = 1080, .wide = true, .side = 777.7778f},  // landscape
      {.w = 1080, .h = 2400, .wide = false},                    // taller than 9:16
      {.w = 1080, .h = 2400, .sceneReference = {1080, 1920}, .wide = false},
      {.w = 1080, .h = 1800, .sceneReference = {1080, 1920}, .wide = true, .side = 24.0f},
      {.w = 1080, .h = 1800, .withSides = false, .wide = true},
      {.w = 1080, .h = 1800, .withScaler = false, .wide = false},
      {.w = 720, .h = 1280, .withScaler = false, .wide = false},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) +
                             (c.withScaler ? "" : " without a scaler") +
                             (c.withSides ? "" : " without MatchSide") + " scene reference " +
                             std::to_string(int(c.sceneReference.x)) + "x" +
                             std::to_string(int(c.sceneReference.y));
    // The flag is static and keeps the last row's answer, so it is cleared to stop a row from
    // passing on an old value.
    SimpleMatch::isKuangPing = false;
    platform::testing::TestHost host;
    // The screen size has to be in place before SimpleMatch is added, because the fit reads it at
    // that moment.
    host.engine().GetScreen().width = c.w;
    host.engine().GetScreen().height = c.h;
    Canvas canvas =
        BuildCanvas(host.engine().GetScene(), c.withScaler, c.withSides, c.sceneReference);
    canvas.root->AddComponent<SimpleMatch>();

    // The image is enabled in every row, including those without a scaler, where the rest of the
    // fit is skipped.
    EXPECT_TRUE(canvas.image->enabled) << what;
    EXPECT_EQ(SimpleMatch::isKuangPing, c.wide) << what;
    if (canvas.scaler) {
      EXPECT_EQ(canvas.scaler->matchWidthOrHeight, c.wide ? 1.0f : 0.0f) << what;
      // The reference is overwritten only on wide screens, where the side widths are counted
      // against 720x1280. That is why a scene reference of 1080x1920 still gives 24, while a
      // narrow screen keeps the scene's own value.
      EXPECT_EQ(canvas.scaler->referenceResolution,
                (c.wide ? Vector2{720, 1280} : c.sceneReference))
          << what;
    }
    if (canvas.sides) {
      EXPECT_EQ(canvas.sides->activeSelf(), c.side.has_value()) << what;
      for (LayoutRect* piece : {canvas.left, canvas.right}) {
        // Untouched pieces are expected to keep the marker width of 5 from BuildCanvas.
        EXPECT_FLOAT_EQ(piece->sizeDelta.x, c.side.value_or(5)) << what;
        EXPECT_EQ(piece->sizeDelta.y, 7) << what << ": only the width changes";
      }
    }
  }
}

TEST(SimpleMatchTest, ARefitFollowsTheScreenBothWays) {
  // A window that changes shape: wide, narrow again (the side pieces go away), wide again.
  SimpleMatch::isKuangPing = false;
  platform::testing::TestHost host;
  platform::Screen& screen = host.engine().GetScreen();
  screen.width = 1080;
  screen.height = 1920;
  Canvas canvas = BuildCanvas(host.engine().GetScene(), true, true, {720, 1280});
  // The reference is kept because a change of screen size does not refit by itself here: the test
  // calls Fit() after each resize.
  auto& match = canvas.root->AddComponent<SimpleMatch>();
  EXPECT_FALSE(SimpleMatch::isKuangPing);
  EXPECT_FALSE(canvas.sides->activeSelf());

  struct Step {
    int w, h;
    bool wide;
    float side;  // of each piece, while shown
  };
  // The narrow step in the middle has to undo the wide one before it, and the last step has to
  // show the pieces again with a new width of 24 instead of the earlier 120. The 0 of the narrow
  // step is never compared, since widths are checked only while the pieces are shown.
  for (const Step& step :
       {Step{1536, 2048, true, 120}, Step{1080, 2400, false, 0}, Step{1080, 1800, true, 24}}) {
    screen.width = step.w;
    screen.height = step.h;
    match.Fit();
    const std::string what = std::to_string(step.w) + "x" + std::to_string(step.h);
    EXPECT_EQ(SimpleMatch::isKuangPing, step.wide) << what;
    EXPECT_EQ(canvas.scaler->matchWidthOrHeight, step.wide ? 1.0f : 0.0f) << what;
    EXPECT_EQ(canvas.sides->activeSelf(), step.wide) << what;
    if (step.wide) {
      EXPECT_FLOAT_EQ(canvas.left->sizeDelta.x, step.side) << what;
    }
  }
}

TEST(SimpleMatchTest, TheSideWidthIsComputedIn32BitFloats) {
  // 1280 * 1920 / 1080 in floats is 2275.5557, so each side is 777.77783; in doubles it
  // would be 777.77777...
  platform::testing::TestHost host;
  host.engine().GetScreen().width = 1920;
  host.engine().GetScreen().height = 1080;
  Canvas canvas = BuildCanvas(host.engine().GetScene(), true, true, {720, 1280});
  canvas.root->AddComponent<SimpleMatch>();
  // The comparison is exact on purpose. The double result rounded to float is the neighbouring
  // float value, and EXPECT_FLOAT_EQ, which accepts a difference of four such steps, would not
  // tell the two apart.
  EXPECT_EQ(canvas.left->sizeDelta.x, 777.77783203125f);
  EXPECT_EQ(canvas.right->sizeDelta.x, 777.77783203125f);
}

TEST(SimpleMatchTest, SidePiecesKeepTheirAnchors) {
  // A side piece stretched along the width of its parent gets the width asked for, and its
  // anchors stay where they were.
  platform::testing::TestHost host;
  host.engine().GetScreen().width = 1080;
  host.engine().GetScreen().height = 1800;
  Canvas canvas = BuildCanvas(host.engine().GetScene(), true, true, {720, 1280});
  auto& parentRect = canvas.sides->AddComponent<LayoutRect>();
  // With both anchors on one point the parent does not stretch, so its size is simply its
  // sizeDelta, 200 by 100.
  parentRect.anchorMin = parentRect.anchorMax = {0, 0};
  parentRect.sizeDelta = {200, 100};
  canvas.left->anchorMin = {0.25f, 0};
  canvas.left->anchorMax = {0.75f, 1};
  canvas.root->AddComponent<SimpleMatch>();
  EXPECT_EQ(canvas.left->anchorMin, (Vector2{0.25f, 0}));
  EXPECT_EQ(canvas.left->anchorMax, (Vector2{0.75f, 1}));
  EXPECT_EQ(canvas.left->Size().x, 24);
  // The anchors span 0.25 to 0.75 of a parent 200 wide, which is 100 already. Since the size is
  // that span plus sizeDelta, a width of 24 needs a sizeDelta of -76; writing 24 into it directly
  // would give 124.
  EXPECT_EQ(canvas.left->sizeDelta.x, 24 - 100);
  EXPECT_EQ(canvas.right->Size().x, 24);
}

TEST(SimpleMatchTest, AMissingSidePieceOrImageIsAWarningAndTheRestIsFitted) {
  platform::testing::TestHost host;
  host.engine().GetScreen().width = 1080;
  host.engine().GetScreen().height = 1800;
  platform::Scene& scene = host.engine().GetScene();
  GameObject& root = scene.CreateGameObject("Canvas");
  auto& scaler = root.AddComponent<CanvasScaler>();
  GameObject& sides = scene.CreateGameObject("MatchSide", &root);
  // The only child, and no "Image" object is created either, so the fit meets both gaps in one
  // run.
  auto& only = scene.CreateGameObject("Left", &sides).AddComponent<LayoutRect>();
  root.AddComponent<SimpleMatch>();
  EXPECT_EQ(scaler.matchWidthOrHeight, 1);
  EXPECT_EQ(only.sizeDelta.x, 24);
  // The full list of warnings is compared: one for each gap, side piece first, with pieces
  // numbered from 1. The scaler and the piece that does exist are fitted all the same.
  EXPECT_EQ(host.log().Texts(platform::LogLevel::Warning),
            (std::vector<std::string>{
                "SimpleMatch: \"MatchSide\" has no side piece 2 with a layout rectangle",
                "SimpleMatch: no object \"Image\" with an image in the scene"}));
}

TEST(SimpleMatchTest, StartSceneCanvasIsFittedWhenItIsBuilt) {
  struct Case {
    int w, h;
    float weight;
    bool sidesShown;
    float side;
  };
  // The first row is exactly 9:16, so the pieces stay hidden at their built width of 0; the second
  // is the 0.6 screen with 24 on each side.
  for (const Case& c : {Case{720, 1280, 0, false, 0}, Case{1080, 1800, 1, true, 24}}) {
    SimpleMatch::isKuangPing = false;
    platform::testing::TestHost host;
    // BuildStartScene throws without a build record, so one is stored even though this test does
    // not look at it.
    host.resources().Set("GameVersion", test::kPlainBuild);
    host.engine().GetScreen().width = c.w;
    host.engine().GetScreen().height = c.h;
    // No frame is stepped after this call, so everything checked below was set while the scene was
    // being built.
    BuildStartScene(host.engine().GetScene());
    platform::Scene& scene = host.engine().GetScene();
    GameObject* canvas = scene.Find("Canvas");
    ASSERT_NE(canvas, nullptr);
    ASSERT_NE(canvas->GetComponent<SimpleMatch>(), nullptr);
    EXPECT_EQ(canvas->GetComponent<CanvasScaler>()->matchWidthOrHeight, c.weight);
    EXPECT_EQ(canvas->GetComponent<CanvasScaler>()->referenceResolution, (Vector2{720, 1280}));
    GameObject* sides = canvas->FindChild("MatchSide");
    ASSERT_NE(sides, nullptr);
    EXPECT_EQ(sides->activeSelf(), c.sidesShown);
    // Asserted first, because the loop below would check nothing if the pieces were missing.
    ASSERT_EQ(sides->children().size(), 2u);
    for (const auto& piece : sides->children())
      EXPECT_EQ(piece->GetComponent<LayoutRect>()->sizeDelta.x, c.side) << piece->name();
    EXPECT_TRUE(scene.Find("Image")->GetComponent<Image>()->enabled);
    // The game code reads what the fit found.
    gameapi::BindGameApi(host.engine().GetCodeRuntime());
    platform::CodeValue seen =
        host.engine().GetCodeRuntime().Evaluate("return SimpleMatch.isKuangPing");
    // std::get throws when the variant holds another type, so the type is asserted before the
    // value is read.
    ASSERT_TRUE(std::holds_alternative<bool>(seen.value));
    EXPECT_EQ(std::get<bool>(seen.value), c.sidesShown);
  }
}

}  // namespace
}  // namespace hotlaunch::launcher
