/*
 * Turns a JSON object template into scene objects in three passes: CheckNode walks the tree and
 * throws at the first malformed node, CreateTree makes the game objects, and AddComponents then
 * fills them. The last two share pending_, which pairs each object with its JSON node in creation
 * order. The builder reads names and lists without testing them again, so it may run only on a
 * template that CheckNode has passed.
 */
#include "hotlaunch/platform/instantiate.h"

#include <vector>

#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/text_label.h"

namespace hotlaunch::platform {

namespace {
// Both pointers are borrowed: node points into the template, which must stay alive and unchanged
// until AddComponents has run.
struct Pending {
  GameObject* object;
  const JsonValue* node;
};

CodeValue FromJson(const JsonValue& v) {
  if (v.IsBool()) return CodeValue(v.AsBool());
  // Integers are tried before general numbers, so a value GetInt64 accepts stays an integer and
  // only the rest become doubles.
  if (int64_t i = 0; v.GetInt64(i)) return CodeValue(i);
  if (v.IsNumber()) return CodeValue(v.AsDouble());
  if (v.IsString()) return CodeValue(v.AsString());
  auto table = std::make_shared<CodeTable>();
  if (v.IsArray())
    for (const JsonValue& item : v.AsArray()) table->items.push_back(FromJson(item));
  if (v.IsObject())
    for (const auto& [name, value] : v.AsObject())
      table->fields.emplace_back(name, FromJson(value));
  // Null becomes an empty CodeValue, whereas an empty list or object becomes an empty table.
  if (v.IsNull()) return {};
  return CodeValue(std::move(table));
}

[[noreturn]] void Fail(const ObjectTemplate& t, const std::string& what) {
  throw TemplateError("object template \"" + t.name + "\": " + what);
}

// The native component classes a template may name.
bool IsNativeClass(const std::string& name) {
  return name == "TextLabel";
}

void CheckNode(const ObjectTemplate& t, const JsonValue& node) {
  if (!node.IsObject()) Fail(t, "an object is not a JSON object");
  const JsonValue* name = node.Find("name");
  if (!name || !name->IsString() || name->AsString().empty()) Fail(t, "an object has no name");
  const std::string& objectName = name->AsString();
  // Children are checked before this node's own components, so when both are wrong the child's
  // error is the one thrown.
  if (const JsonValue* children = node.Find("children")) {
    if (!children->IsArray()) Fail(t, "\"children\" of " + objectName + " is not a list");
    for (const JsonValue& child : children->AsArray()) CheckNode(t, child);
  }
  const JsonValue* components = node.Find("components");
  if (!components) return;
  if (!components->IsArray()) Fail(t, "\"components\" of " + objectName + " is not a list");
  for (const JsonValue& c : components->AsArray()) {
    if (!c.IsObject()) Fail(t, "a component of " + objectName + " is not a JSON object");
    // A string "class" settles the matter and "native" is then ignored; AddComponent repeats this
    // test, and the two must agree.
    if (const JsonValue* cls = c.Find("class"); cls && cls->IsString()) continue;
    const JsonValue* native = c.Find("native");
    if (!native || !native->IsString()) Fail(t, "a component of " + objectName + " names no class");
    if (!IsNativeClass(native->AsString()))
      Fail(t, "no native component class \"" + native->AsString() + "\"");
  }
}

// Builds a checked template: objects first, then their components.
class Builder {
 public:
  GameObject& CreateTree(Scene& scene, const JsonValue& node, GameObject* parent, bool root) {
    const std::string& name = node.Find("name")->AsString();
    GameObject& object = scene.CreateGameObject(root ? name + "(Clone)" : name, parent);
    if (const JsonValue* active = node.Find("active"); active && active->IsBool())
      object.SetActive(active->AsBool());
    // Recorded before the recursion, so a parent precedes its children: A with children B (holding
    // C) and D is stored as A, B, C, D. It also lets Root() find the tree's top when creating a
    // child throws.
    pending_.push_back({&object, &node});
    if (const JsonValue* children = node.Find("children"))
      for (const JsonValue& child : children->AsArray()) CreateTree(scene, child, &object, false);
    return object;
  }

  GameObject* Root() const { return pending_.empty() ? nullptr : pending_.front().object; }

  void AddComponents(Engine& engine) {
    for (const Pending& p : pending_)
      if (const JsonValue* components = p.node->Find("components"))
        for (const JsonValue& c : components->AsArray()) AddComponent(engine, *p.object, c);
  }

 private:
  static void AddComponent(Engine& engine, GameObject& object, const JsonValue& c) {
    if (const JsonValue* cls = c.Find("class"); cls && cls->IsString()) {
      CodeTable fields;
      if (const JsonValue* f = c.Find("fields"); f && f->IsObject())
        for (const auto& [name, value] : f->AsObject())
          fields.fields.emplace_back(name, FromJson(value));
      engine.GetCodeRuntime().AddComponent(object, cls->AsString(), fields);
      return;
    }
    // The only native class there is (CheckNode): a text label.
    auto& label = object.AddComponent<TextLabel>();
    if (const JsonValue* text = c.Find("text"); text && text->IsString())
      label.SetText(text->AsString());
  }

  std::vector<Pending> pending_;
};
}  // namespace

void CheckTemplate(const ObjectTemplate& objectTemplate) {
  CheckNode(objectTemplate, objectTemplate.root);
}

GameObject& Instantiate(Scene& scene, const ObjectTemplate& objectTemplate) {
  CheckTemplate(objectTemplate);
  Builder builder;
  try {
    GameObject& root = builder.CreateTree(scene, objectTemplate.root, nullptr, true);
    builder.AddComponents(scene.engine());
    return root;
  } catch (...) {
    // The root comes from the builder because the reference inside the try block is out of reach
    // here, and was never bound if CreateTree threw. It is null when no object had been recorded.
    if (GameObject* root = builder.Root()) scene.Destroy(*root);
    throw;
  }
}

}  // namespace hotlaunch::platform
