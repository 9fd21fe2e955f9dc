#pragma once
// Scene objects: named, activatable, arranged in a tree, each owning its components.
// Destroy marks an object (it reads as destroyed through every ObjectRef at once) and the
// engine removes it at the end of the frame, so a task never frees the frame it runs in.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotlaunch/platform/component.h"

namespace hotlaunch::platform {

class Scene;

class GameObject : public SceneItem {
 public:
  GameObject(Scene& scene, std::string name, GameObject* parent);
  ~GameObject() override;

  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool activeSelf() const { return active_; }
  bool activeInHierarchy() const;
  void SetActive(bool active) { active_ = active; }
  GameObject* parent() const { return parent_; }
  Scene& scene() const { return scene_; }

  const std::vector<std::unique_ptr<GameObject>>& children() const { return children_; }
  GameObject* FindChild(std::string_view name) const;
  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }

  // Adds a component and runs its creation step before returning. When the creation step
  // throws, the component is removed again and the exception reaches the caller.
  template <class T, class... Args>
  T& AddComponent(Args&&... args) {
    auto component = std::make_unique<T>(std::forward<Args>(args)...);
    T& added = *component;
    Attach(std::move(component));
    RunCreationStep(added);
    return added;
  }

  template <class T>
  T* GetComponent() const {
    for (const auto& c : components_)
      if (auto* typed = dynamic_cast<T*>(c.get()); typed && !typed->IsDestroying()) return typed;
    return nullptr;
  }

 private:
  friend class Scene;
  void Attach(std::unique_ptr<Component> component);
  void RunCreationStep(Component& component);
  void MarkTreeDestroying();
  void TearDown();

  Scene& scene_;
  std::string name_;
  GameObject* parent_;
  bool active_ = true;
  std::vector<std::unique_ptr<GameObject>> children_;
  std::vector<std::unique_ptr<Component>> components_;
};

class Scene {
 public:
  explicit Scene(Engine& engine) : engine_(engine) {}
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  Engine& engine() const { return engine_; }

  // A new active object at the root of the scene, or under `parent`.
  GameObject& CreateGameObject(std::string name, GameObject* parent = nullptr);
  // The first active object with this name, searching roots and then their trees in order.
  GameObject* Find(std::string_view name) const;
  const std::vector<std::unique_ptr<GameObject>>& roots() const { return roots_; }

  // Marks the object and its tree destroyed now; they are removed at the end of the frame
  // (or by the next FlushDestroyed when no frame is running).
  void Destroy(GameObject& object);
  // Removes everything marked for destruction. The engine calls this between frames.
  void FlushDestroyed();
  // Destroys every object; the engine calls this while it is still installed.
  void DestroyAll();

 private:
  Engine& engine_;
  std::vector<std::unique_ptr<GameObject>> roots_;
  bool anyDestroying_ = false;
};

}  // namespace hotlaunch::platform
