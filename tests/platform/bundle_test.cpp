/*
 * Writes small bundles and metadata texts in memory, reads them back, then gives the readers
 * damaged input. One sample bundle, two texts around a template, serves for the good reads and,
 * with a few bytes overwritten, for the bad ones. Bundle failures are thrown as BundleError, at
 * opening for a bad header or table and at the load call for a bad template, while the metadata
 * parser returns an empty result with a reason.
 */
#include "hotlaunch/platform/bundle.h"

#include <gtest/gtest.h>

#include "hotlaunch/platform/metadata_image.h"

namespace hotlaunch::platform {
namespace {

// Zeta has to stay the first entry and keep its four letters, because the damage test below
// overwrites bytes at fixed positions in its record.
std::string Sample() {
  return WriteBundle({{BundleEntryKind::TextAsset, "Zeta", "zz"},
                      {BundleEntryKind::ObjectTemplate, "Game.prefab", R"({"name":"Game"})"},
                      {BundleEntryKind::TextAsset, "alpha", std::string("a\0b", 3)}});
}

TEST(BundleTest, TextAssetsComeInBundleOrderAndTemplatesByName) {
  auto bundle = AssetBundle::LoadFromMemory(Sample());
  auto assets = bundle->LoadAllTextAssets();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0]->name, "Zeta");
  EXPECT_EQ(assets[0]->bytes, "zz");
  EXPECT_EQ(assets[1]->name, "alpha");
  EXPECT_EQ(assets[1]->bytes, std::string("a\0b", 3));
  const ObjectTemplate* game = bundle->LoadObjectTemplate("Game.prefab");
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->root.Find("name")->AsString(), "Game");
  EXPECT_EQ(bundle->LoadObjectTemplate("Zeta"), nullptr) << "a text asset is not a template";
  EXPECT_EQ(bundle->LoadObjectTemplate("Other.prefab"), nullptr);
  // Two text assets and one template: the two lookups that gave null add nothing.
  EXPECT_EQ(bundle->LoadedObjectCount(), 3u);
}

TEST(BundleTest, UnloadTakesEverythingLoadedFromIt) {
  auto bundle = AssetBundle::LoadFromMemory(Sample());
  bundle->LoadAllTextAssets();
  bundle->LoadObjectTemplate("Game.prefab");
  bundle->Unload();
  EXPECT_EQ(bundle->LoadedObjectCount(), 0u);
  EXPECT_THROW(bundle->LoadAllTextAssets(), BundleError);
  EXPECT_THROW(bundle->LoadObjectTemplate("Game.prefab"), BundleError);
}

TEST(BundleTest, EveryDamagedHeaderOrTableIsAClearError) {
  const std::string good = Sample();
  // Overwrites in place, so the length and all later positions stay as they were. Patches with
  // zero bytes pass their length, as a plain literal would end at the first zero.
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The first entry record starts at 16: kind(1) name length(2) "Zeta"(4) offset(8) size(8).
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Numbers are stored low byte first: \xff\xff at 17 is a name length of 65535. The size of all
  // ones is 2^64 - 1, which wraps round when a nonzero offset is added and must still be refused.
  const Case cases[] = {
      {"empty", "", "bundle mark"},
      {"other file", "PK\3\4 not a bundle at all", "bundle mark"},
      {"encrypted bytes", std::string(64, '\x9c'), "bundle mark"},
      {"mark only", "HLBUNDLE", "ends inside the header"},
      {"newer format", patched(8, std::string("\2\0\0\0", 4)), "format version 2"},
      {"huge count", patched(12, "\xff\xff\xff\x0f"), "cannot fit"},
      {"name past the table", patched(17, "\xff\xff"), "ends inside the entry table"},
      {"cut after the table", good.substr(0, 16 + 57), "lies outside"},
      {"offset past the end", patched(23, std::string("\xff\xff\0\0\0\0\0\0", 8)), "lies outside"},
      {"size past the end", patched(31, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)),
       "lies outside"},
      {"empty name", patched(17, std::string("\0\0", 2)), ""},
  };
  for (const Case& c : cases) {
    try {
      AssetBundle::LoadFromMemory(c.bytes);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const BundleError& e) {
      // An empty message is found in any text, so the empty name case asks only for a BundleError.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(BundleTest, UnknownEntryKindsAreSkippedAndBadTemplatesAreErrors) {
  auto bundle = AssetBundle::LoadFromMemory(
      WriteBundle({{static_cast<BundleEntryKind>(9), "future", "x"},
                   {BundleEntryKind::ObjectTemplate, "Bad.prefab", "[1,2]"},
                   {BundleEntryKind::ObjectTemplate, "Torn.prefab", "{\"name\":"}}));
  // Three entries are written and kind 9 is dropped. The bad templates still count, since their
  // JSON is judged only when they are loaded: [1,2] parses but is no object.
  EXPECT_EQ(bundle->EntryCount(), 2u);
  EXPECT_THROW(bundle->LoadObjectTemplate("Bad.prefab"), BundleError);
  EXPECT_THROW(bundle->LoadObjectTemplate("Torn.prefab"), BundleError);
}

TEST(MetadataImageTest, ReadsWhatItWritesAndRefusesOtherText) {
  MetadataImage image{"mscorlib", {"List`1<int>", "Dictionary`2<string,int>"}};
  auto read = ParseMetadataImage(WriteMetadataImage(image));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->module, "mscorlib");
  EXPECT_EQ(read->types, image.types);
  EXPECT_TRUE(ParseMetadataImage("# comment\r\nHLMETA 1\r\n\r\nmodule m\r\n"));
  for (const char* bad : {"", "HLMETA 1\n", "HLMETA 2\nmodule m\n", "HLMETA 1\nmodule \n",
                          "HLMETA 1\nmodule m\nkind x\n", "print('hi')"}) {
    // Made anew for each text, so a reason left by one cannot pass for the next.
    std::string why;
    EXPECT_FALSE(ParseMetadataImage(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

}  // namespace
}  // namespace hotlaunch::platform
