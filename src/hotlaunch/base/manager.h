#pragma once
// The singleton component base of the launcher's services. Instance creates the shared
// component on first use, on a new root object named after the type, and re-creates it
// once that object has been destroyed. It never searches the scene: a component of the
// same type added elsewhere lives beside the shared one unnoticed.
#include <string>
#include <string_view>

#include "hotlaunch/platform/component.h"
#include "hotlaunch/platform/engine.h"

namespace hotlaunch::base {

// The object name for a type's full name ("Base.B_SDKManager" -> "B_SDKManager"):
// everything up to and including the first "." is dropped.
std::string ManagerObjectName(std::string_view fullTypeName);

// T derives from Manager<T> and names itself with `static constexpr std::string_view
// kTypeFullName` (namespace, ".", name; or the plain name without a namespace).
template <class T>
class Manager : public platform::Component {
 public:
  static T& Instance() {
    if (T* live = _instance.Get()) return *live;
    platform::Scene& scene = platform::Engine::Current().GetScene();
    platform::GameObject& object = scene.CreateGameObject(ManagerObjectName(T::kTypeFullName));
    // The creation step runs inside AddComponent, before the instance is recorded. When it
    // throws, the object goes too: an empty one would take the messages meant for the
    // service and the next access could not tell it from a live one.
    try {
      T& created = object.template AddComponent<T>();
      _instance = &created;
      return created;
    } catch (...) {
      scene.Destroy(object);
      throw;
    }
  }

 private:
  static inline platform::ObjectRef<T> _instance;
};

}  // namespace hotlaunch::base
