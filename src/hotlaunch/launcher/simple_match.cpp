#include "hotlaunch/launcher/simple_match.h"

#include "hotlaunch/platform/canvas_scaler.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/image.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/layout_rect.h"
#include "hotlaunch/platform/log.h"

namespace hotlaunch::launcher {

using platform::LogWarning;

namespace {
// Each side piece gets half the width by which the screen, scaled to the reference height,
// exceeds the reference width. All in 32-bit floats, like the layout itself.
void FitSides(platform::GameObject& matchSide, platform::Vector2 reference, float w, float h) {
  const float s = (reference.y * w / h - reference.x) * 0.5f;
  const auto& pieces = matchSide.children();
  for (size_t i = 0; i < 2; ++i) {
    platform::LayoutRect* rect =
        i < pieces.size() ? pieces[i]->GetComponent<platform::LayoutRect>() : nullptr;
    if (!rect) {
      // A scene without its side pieces still gets the scaling; only the bars are missing.
      LogWarning("SimpleMatch: \"MatchSide\" has no side piece " + std::to_string(i + 1) +
                 " with a layout rectangle");
      continue;
    }
    rect->SetSizeWithCurrentAnchors(platform::LayoutRect::Axis::Horizontal, s);
  }
}
}  // namespace

void SimpleMatch::Fit() {
  const platform::Screen& screen = platform::Engine::Current().GetScreen();
  const float w = static_cast<float>(screen.width);
  const float h = static_cast<float>(screen.height);

  if (auto* scaler = gameObject().GetComponent<platform::CanvasScaler>()) {
    if (w / h > Max) {
      isKuangPing = true;
      scaler->matchWidthOrHeight = 1;
      scaler->referenceResolution = {Standard_width, KuangPing_height};
      if (platform::GameObject* matchSide = gameObject().FindChild("MatchSide")) {
        side = matchSide;
        matchSide->SetActive(true);
        FitSides(*matchSide, scaler->referenceResolution, w, h);
      }
    } else {
      scaler->matchWidthOrHeight = 0;
      // Only a re-fit finds a wide screen's fit here.
      if (isKuangPing) {
        isKuangPing = false;
        if (platform::GameObject* shown = side.Get()) shown->SetActive(false);
      }
    }
  }

  platform::GameObject* imageObject = gameObject().scene().Find("Image");
  platform::Image* image = imageObject ? imageObject->GetComponent<platform::Image>() : nullptr;
  if (image)
    image->enabled = true;
  else
    LogWarning("SimpleMatch: no object \"Image\" with an image in the scene");
}

void SimpleMatch::DescribeState(platform::JsonValue& state) const {
  state.Add("isKuangPing", isKuangPing);
}

}  // namespace hotlaunch::launcher
