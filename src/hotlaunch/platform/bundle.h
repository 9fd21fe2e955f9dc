#pragma once
// Asset bundles: our own small container of named entries, read from bytes in memory.
//
// Layout (integers little-endian):
//   "HLBUNDLE" · u32 format version (1) · u32 entry count
//   entry table, one record per entry: u8 kind · u16 name length · name bytes ·
//                                      u64 offset · u64 size   (offset from the file start)
//   entry bytes
// Every offset, length and count is checked against the bytes there are; anything else is
// a BundleError that says what is wrong. Entries of a kind this build does not know are
// skipped, so a newer pipeline can add kinds.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::platform {

class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class BundleEntryKind : uint8_t { TextAsset = 1, ObjectTemplate = 2 };

struct BundleEntry {
  BundleEntryKind kind;
  std::string name;
  std::string bytes;
};

// The container bytes of `entries`, in their order (the content pipeline's side).
std::string WriteBundle(const std::vector<BundleEntry>& entries);

// A loaded text asset: a name and bytes that live in the bundle.
struct TextAsset {
  std::string name;
  std::string_view bytes;
};

// An object template: a tree of objects with their components, as JSON:
//   {"name": "Game", "active": true,
//    "components": [{"class": "GameMain"}, {"native": "TextLabel", "text": "…"}],
//    "children": [ …objects of the same shape… ]}
struct ObjectTemplate {
  std::string name;
  JsonValue root;
};

class AssetBundle {
 public:
  // Takes the bytes over (no copy) and reads the entry table.
  static std::unique_ptr<AssetBundle> LoadFromMemory(std::string bytes);
  // Reads the entry table of bytes that stay where they are (no copy, nothing taken over):
  // they must outlive the bundle and everything loaded from it.
  static std::unique_ptr<AssetBundle> LoadFromMemoryView(std::string_view bytes);

  // The text assets in bundle order; they live until Unload.
  std::vector<const TextAsset*> LoadAllTextAssets();
  // The template of that name, or nullptr when the bundle has none; BundleError when its
  // JSON is not an object template. It lives until Unload.
  const ObjectTemplate* LoadObjectTemplate(std::string_view name);
  // Unloads the bundle together with every object loaded from it; later loads are errors.
  void Unload();

  bool Unloaded() const { return unloaded_; }
  size_t LoadedObjectCount() const { return textAssets_.size() + templates_.size(); }
  size_t EntryCount() const { return entries_.size(); }

 private:
  struct Entry {
    BundleEntryKind kind;
    std::string name;
    std::string_view bytes;
  };
  AssetBundle() = default;
  void CheckLoaded() const;
  void ReadTable(std::string_view all);

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<TextAsset>> textAssets_;
  std::vector<std::unique_ptr<ObjectTemplate>> templates_;
  bool unloaded_ = false;
};

}  // namespace hotlaunch::platform
