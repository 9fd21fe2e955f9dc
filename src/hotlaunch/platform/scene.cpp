#include "hotlaunch/platform/scene.h"

#include <algorithm>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::platform {

namespace {
// Moves the marked objects out of `objects` so their tear-down may touch the tree freely.
std::vector<std::unique_ptr<GameObject>> TakeDestroying(
    std::vector<std::unique_ptr<GameObject>>& objects) {
  std::vector<std::unique_ptr<GameObject>> taken;
  for (auto& object : objects)
    if (object->IsDestroying()) taken.push_back(std::move(object));
  std::erase(objects, nullptr);
  return taken;
}
}  // namespace

GameObject::GameObject(Scene& scene, std::string name, GameObject* parent)
    : scene_(scene), name_(std::move(name)), parent_(parent) {}

GameObject::~GameObject() = default;

bool GameObject::activeInHierarchy() const {
  for (const GameObject* o = this; o; o = o->parent_)
    if (!o->active_) return false;
  return true;
}

GameObject* GameObject::FindChild(std::string_view name) const {
  for (const auto& child : children_)
    if (child->name_ == name && !child->IsDestroying()) return child.get();
  return nullptr;
}

void GameObject::Attach(std::unique_ptr<Component> component) {
  component->owner_ = this;
  scene_.engine().Register(*component);
  components_.push_back(std::move(component));
}

void GameObject::RunCreationStep(Component& component) {
  try {
    component.Awake();
  } catch (...) {
    component.MarkDestroying();
    auto it = std::find_if(components_.begin(), components_.end(),
                           [&](const auto& c) { return c.get() == &component; });
    std::unique_ptr<Component> failed = std::move(*it);
    components_.erase(it);
    scene_.engine().Unregister(*failed);
    throw;
  }
  scene_.engine().QueueStart(component);
}

void GameObject::MarkTreeDestroying() {
  MarkDestroying();
  for (auto& c : components_) c->MarkDestroying();
  for (auto& child : children_) child->MarkTreeDestroying();
}

void GameObject::TearDown() {
  for (auto& child : children_) child->TearDown();
  for (auto& c : components_) {
    try {
      c->OnDestroy();
    } catch (const std::exception& e) {
      LogError(std::string("OnDestroy: ") + e.what());
    }
    scene_.engine().Unregister(*c);
    c->StopAllCoroutines();
  }
}

Scene::~Scene() {
  DestroyAll();
}

void Scene::DestroyAll() {
  for (auto& root : roots_) root->MarkTreeDestroying();
  anyDestroying_ = true;
  FlushDestroyed();
}

GameObject& Scene::CreateGameObject(std::string name, GameObject* parent) {
  auto& siblings = parent ? parent->children_ : roots_;
  siblings.push_back(std::make_unique<GameObject>(*this, std::move(name), parent));
  return *siblings.back();
}

GameObject* Scene::Find(std::string_view name) const {
  std::vector<GameObject*> stack;
  for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    GameObject* o = stack.back();
    stack.pop_back();
    if (o->IsDestroying() || !o->activeSelf()) continue;
    if (o->name() == name) return o;
    for (auto it = o->children_.rbegin(); it != o->children_.rend(); ++it)
      stack.push_back(it->get());
  }
  return nullptr;
}

void Scene::Destroy(GameObject& object) {
  object.MarkTreeDestroying();
  anyDestroying_ = true;
}

void Scene::FlushDestroyed() {
  while (anyDestroying_) {
    anyDestroying_ = false;
    std::vector<std::unique_ptr<GameObject>> doomed = TakeDestroying(roots_);
    // Marked objects below live parents.
    std::vector<GameObject*> stack;
    for (auto& root : roots_) stack.push_back(root.get());
    while (!stack.empty()) {
      GameObject* o = stack.back();
      stack.pop_back();
      for (auto& taken : TakeDestroying(o->children_)) doomed.push_back(std::move(taken));
      for (auto& child : o->children_) stack.push_back(child.get());
    }
    for (auto& object : doomed) object->TearDown();
    // OnDestroy may have destroyed more; the loop takes those too.
  }
}

}  // namespace hotlaunch::platform
