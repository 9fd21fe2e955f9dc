#pragma once
// Instances of object templates. The objects of the tree are created first, then each
// object's components are added in template order, depth first, so a component's
// creation step finds the whole tree (but only the components added before it).
#include <stdexcept>

#include "hotlaunch/platform/bundle.h"
#include "hotlaunch/platform/scene.h"

namespace hotlaunch::platform {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new root object named after the template's root with "(Clone)" appended. Components
// name a code-runtime class ({"class": "GameMain", "fields": {…}}) or a native one
// ({"native": "TextLabel", "text": "…"}). A shape error (CheckTemplate) is a TemplateError
// before anything is created; a failing creation step reaches the caller as it is, and
// the half-made instance is destroyed again.
GameObject& Instantiate(Scene& scene, const ObjectTemplate& objectTemplate);

// The shape rules Instantiate applies, without a scene: every object a JSON object with a
// name, "children" and "components" lists, each component naming a code-runtime class or
// a native one the host has. TemplateError names the first offence. Whether a code-runtime
// class exists shows only when the game's modules are loaded.
void CheckTemplate(const ObjectTemplate& objectTemplate);

}  // namespace hotlaunch::platform
