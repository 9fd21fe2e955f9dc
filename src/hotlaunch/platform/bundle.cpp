/*
 * Writes and reads the bundle container. WriteBundle sizes the entry table first, because the
 * offsets stored in it count from the start of the output. Both ways of opening a bundle end in
 * ReadTable, which walks the table through a bounds-checked reader and keeps, for each entry of a
 * known kind, a copied name and a view of its bytes. Text assets and templates are built from
 * those entries on request, and Unload drops them together.
 */
#include "hotlaunch/platform/bundle.h"

#include <cstring>
#include <limits>

namespace hotlaunch::platform {

namespace {
constexpr std::string_view kMagic = "HLBUNDLE";
constexpr uint32_t kFormatVersion = 1;

template <class T>
void Put(std::string& out, T value) {
  // Lowest byte first, whatever the machine's own byte order: a uint32_t of 1 becomes 01 00 00 00.
  for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads the table with every step checked against the end of the bytes.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  T Get(const char* what) {
    // Checked before the loop, so indexing past the end cannot happen and a failed read leaves the
    // position where it was.
    Need(sizeof(T), what);
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<T>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    return value;
  }
  std::string_view Take(size_t n, const char* what) {
    Need(n, what);
    std::string_view s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  size_t Left() const { return bytes_.size() - pos_; }

 private:
  void Need(size_t n, const char* what) const {
    // Compares against what is left instead of adding n to the position, so a huge n cannot wrap
    // around.
    if (Left() < n)
      throw BundleError(std::string("not a bundle: it ends inside the ") + what + " at byte " +
                        std::to_string(pos_));
  }
  std::string_view bytes_;
  size_t pos_ = 0;
};

// The 19 fixed bytes of a table record, name excluded. The writer sizes the table with it and the
// reader bounds the entry count.
constexpr size_t kMinEntryRecord = 1 + 2 + 8 + 8;
}  // namespace

std::string WriteBundle(const std::vector<BundleEntry>& entries) {
  // The mark plus two u32 fields make 16 bytes. With a single entry named "Game" the table ends at
  // 16 + 19 + 4 = 39, which is that entry's offset.
  size_t table = kMagic.size() + 8;
  for (const BundleEntry& e : entries) {
    if (e.name.empty() || e.name.size() > std::numeric_limits<uint16_t>::max())
      throw BundleError("a bundle entry needs a name of 1 to 65535 bytes");
    table += kMinEntryRecord + e.name.size();
  }
  std::string out(kMagic);
  Put<uint32_t>(out, kFormatVersion);
  Put<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  uint64_t offset = table;
  for (const BundleEntry& e : entries) {
    Put<uint8_t>(out, static_cast<uint8_t>(e.kind));
    Put<uint16_t>(out, static_cast<uint16_t>(e.name.size()));
    out += e.name;
    Put<uint64_t>(out, offset);
    Put<uint64_t>(out, e.bytes.size());
    offset += e.bytes.size();
  }
  out.reserve(offset);
  for (const BundleEntry& e : entries) out += e.bytes;
  return out;
}

std::unique_ptr<AssetBundle> AssetBundle::LoadFromMemory(std::string bytes) {
  std::unique_ptr<AssetBundle> bundle(new AssetBundle());
  // The bytes must reach their final place before the table is read, since the entries hold views
  // into them.
  bundle->bytes_ = std::move(bytes);
  bundle->ReadTable(bundle->bytes_);
  return bundle;
}

std::unique_ptr<AssetBundle> AssetBundle::LoadFromMemoryView(std::string_view bytes) {
  std::unique_ptr<AssetBundle> bundle(new AssetBundle());
  bundle->ReadTable(bytes);
  return bundle;
}

void AssetBundle::ReadTable(std::string_view all) {
  if (all.substr(0, kMagic.size()) != kMagic)
    throw BundleError("not a bundle: the bytes do not begin with the bundle mark");
  Reader r(all);
  r.Take(kMagic.size(), "mark");
  if (uint32_t version = r.Get<uint32_t>("header"); version != kFormatVersion)
    throw BundleError("bundle format version " + std::to_string(version) +
                      " is not one this build reads (" + std::to_string(kFormatVersion) + ")");
  const uint32_t count = r.Get<uint32_t>("header");
  // Refuses an absurd count before the loop starts: with 40 bytes left, 40 / 19 allows at most 2
  // entries.
  if (count > r.Left() / kMinEntryRecord)
    throw BundleError("not a bundle: " + std::to_string(count) +
                      " entries cannot fit in its table");
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t kind = r.Get<uint8_t>("entry table");
    const uint16_t nameLength = r.Get<uint16_t>("entry table");
    std::string_view name = r.Take(nameLength, "entry table");
    const uint64_t offset = r.Get<uint64_t>("entry table");
    const uint64_t size = r.Get<uint64_t>("entry table");
    if (name.empty())
      throw BundleError("not a bundle: entry " + std::to_string(i) + " has no name");
    // The subtraction cannot go below zero because the offset is tested first; offset + size could
    // overflow 64 bits and pass.
    if (offset > all.size() || size > all.size() - offset)
      throw BundleError("not a bundle: entry \"" + std::string(name) +
                        "\" lies outside the bundle's " + std::to_string(all.size()) + " bytes");
    // Skipped only after the checks above, so an entry of an unknown kind still needs a name and a
    // valid range.
    if (kind != static_cast<uint8_t>(BundleEntryKind::TextAsset) &&
        kind != static_cast<uint8_t>(BundleEntryKind::ObjectTemplate))
      continue;
    entries_.push_back({static_cast<BundleEntryKind>(kind), std::string(name),
                        all.substr(static_cast<size_t>(offset), static_cast<size_t>(size))});
  }
}

void AssetBundle::CheckLoaded() const {
  if (unloaded_) throw BundleError("the bundle has been unloaded");
}

std::vector<const TextAsset*> AssetBundle::LoadAllTextAssets() {
  CheckLoaded();
  std::vector<const TextAsset*> assets;
  for (const Entry& e : entries_) {
    if (e.kind != BundleEntryKind::TextAsset) continue;
    // Each call makes new asset objects and keeps the earlier ones. They are held by pointer, so
    // growth of the list does not move those already handed out.
    textAssets_.push_back(std::make_unique<TextAsset>(TextAsset{e.name, e.bytes}));
    assets.push_back(textAssets_.back().get());
  }
  return assets;
}

const ObjectTemplate* AssetBundle::LoadObjectTemplate(std::string_view name) {
  CheckLoaded();
  for (const Entry& e : entries_) {
    // The first entry in table order wins when a name occurs twice. The JSON is parsed anew on
    // each call.
    if (e.kind != BundleEntryKind::ObjectTemplate || e.name != name) continue;
    JsonValue root;
    try {
      // A template of a quarter of a million values is a large scene already.
      root = ParseJson(e.bytes, {.maxDepth = 256, .maxValues = 1u << 18});
    } catch (const JsonError& error) {
      throw BundleError("object template \"" + e.name + "\": " + error.what());
    }
    if (!root.IsObject())
      throw BundleError("object template \"" + e.name + "\" is not a JSON object");
    templates_.push_back(std::make_unique<ObjectTemplate>(ObjectTemplate{e.name, std::move(root)}));
    return templates_.back().get();
  }
  return nullptr;
}

void AssetBundle::Unload() {
  textAssets_.clear();
  templates_.clear();
  // The views go before the bytes they point into. For a bundle opened on a view, bytes_ is empty
  // and the caller's memory is untouched.
  entries_.clear();
  std::string().swap(bytes_);
  unloaded_ = true;
}

}  // namespace hotlaunch::platform
