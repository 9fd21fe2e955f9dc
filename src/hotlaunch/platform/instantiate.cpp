#include "hotlaunch/platform/instantiate.h"

#include <vector>

#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/text_label.h"

namespace hotlaunch::platform {

namespace {
struct Pending {
  GameObject* object;
  const JsonValue* node;
};

CodeValue FromJson(const JsonValue& v) {
  if (v.IsBool()) return CodeValue(v.AsBool());
  if (int64_t i = 0; v.GetInt64(i)) return CodeValue(i);
  if (v.IsNumber()) return CodeValue(v.AsDouble());
  if (v.IsString()) return CodeValue(v.AsString());
  auto table = std::make_shared<CodeTable>();
  if (v.IsArray())
    for (const JsonValue& item : v.AsArray()) table->items.push_back(FromJson(item));
  if (v.IsObject())
    for (const auto& [name, value] : v.AsObject())
      table->fields.emplace_back(name, FromJson(value));
  if (v.IsNull()) return {};
  return CodeValue(std::move(table));
}

class Builder {
 public:
  explicit Builder(const ObjectTemplate& t) : name_(t.name) {}

  void Fail(const std::string& what) const {
    throw TemplateError("object template \"" + name_ + "\": " + what);
  }

  GameObject& CreateTree(Scene& scene, const JsonValue& node, GameObject* parent, bool root) {
    if (!node.IsObject()) Fail("an object is not a JSON object");
    const JsonValue* name = node.Find("name");
    if (!name || !name->IsString() || name->AsString().empty()) Fail("an object has no name");
    GameObject& object =
        scene.CreateGameObject(root ? name->AsString() + "(Clone)" : name->AsString(), parent);
    if (const JsonValue* active = node.Find("active"); active && active->IsBool())
      object.SetActive(active->AsBool());
    pending_.push_back({&object, &node});
    if (const JsonValue* children = node.Find("children")) {
      if (!children->IsArray()) Fail("\"children\" of " + name->AsString() + " is not a list");
      for (const JsonValue& child : children->AsArray()) CreateTree(scene, child, &object, false);
    }
    return object;
  }

  GameObject* Root() const { return pending_.empty() ? nullptr : pending_.front().object; }

  void AddComponents(Engine& engine) {
    for (const Pending& p : pending_) {
      const JsonValue* components = p.node->Find("components");
      if (!components) continue;
      if (!components->IsArray()) Fail("\"components\" of " + p.object->name() + " is not a list");
      for (const JsonValue& c : components->AsArray()) AddComponent(engine, *p.object, c);
    }
  }

 private:
  void AddComponent(Engine& engine, GameObject& object, const JsonValue& c) {
    if (!c.IsObject()) Fail("a component of " + object.name() + " is not a JSON object");
    if (const JsonValue* cls = c.Find("class"); cls && cls->IsString()) {
      CodeTable fields;
      if (const JsonValue* f = c.Find("fields"); f && f->IsObject())
        for (const auto& [name, value] : f->AsObject())
          fields.fields.emplace_back(name, FromJson(value));
      engine.GetCodeRuntime().AddComponent(object, cls->AsString(), fields);
      return;
    }
    const JsonValue* native = c.Find("native");
    if (!native || !native->IsString()) Fail("a component of " + object.name() + " names no class");
    if (native->AsString() == "TextLabel") {
      auto& label = object.AddComponent<TextLabel>();
      if (const JsonValue* text = c.Find("text"); text && text->IsString())
        label.SetText(text->AsString());
      return;
    }
    Fail("no native component class \"" + native->AsString() + "\"");
  }

  std::string name_;
  std::vector<Pending> pending_;
};
}  // namespace

GameObject& Instantiate(Scene& scene, const ObjectTemplate& objectTemplate) {
  Builder builder(objectTemplate);
  try {
    GameObject& root = builder.CreateTree(scene, objectTemplate.root, nullptr, true);
    builder.AddComponents(scene.engine());
    return root;
  } catch (...) {
    if (GameObject* root = builder.Root()) scene.Destroy(*root);
    throw;
  }
}

}  // namespace hotlaunch::platform
