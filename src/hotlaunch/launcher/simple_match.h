#pragma once
// The screen fit of the loading canvas. The loading screen is laid out for a portrait
// reference of 720 by 1280 units (9:16). When the canvas is created, screens wider than
// that are scaled by their height and get two side pieces that fill the extra width; other
// screens are scaled by their width. Then the loading image is switched on. It runs when
// the canvas is created, and again (Fit) when a host's screen changes size.
#include "hotlaunch/platform/component.h"
#include "hotlaunch/platform/object_ref.h"
#include "hotlaunch/platform/scene.h"

namespace hotlaunch::launcher {

class SimpleMatch : public platform::Component {
 public:
  static constexpr float Standard_width = 720;
  static constexpr float KuangPing_height = 1280;
  // Width over height above which a screen counts as wide (720 / 1280).
  static constexpr float Max = 0.5625f;

  // True once a screen wider than 9:16 has been detected; the game code reads it.
  static inline bool isKuangPing = false;

  // Needs on its own object the canvas scaler (optional) with the direct child "MatchSide"
  // holding the two side pieces, and somewhere in the scene the object "Image".
  void Awake() override { Fit(); }
  // Fits the canvas to the screen's size now. A screen that is no longer wide is scaled by
  // its width again, and its side pieces are hidden.
  void Fit();
  void DescribeState(platform::JsonValue& state) const override;

 private:
  static inline platform::ObjectRef<platform::GameObject> side;  // "MatchSide", once found
};

}  // namespace hotlaunch::launcher
