// Patches instead of whole files: publish writes them from the releases it keeps, the
// update pass rebuilds a changed file from the copy it holds, and any patch that cannot
// make the manifest's bytes falls back to the whole file.
#include <gtest/gtest.h>

#include <random>

#include "hotlaunch/platform/patch.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/patches.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

namespace fs = std::filesystem;
using test::Content;
using test::FaultServer;
using test::ReadText;
using test::UpdateHost;
using test::WriteFile;

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// `bytes` with every `step`th byte changed.
std::string Changed(std::string bytes, size_t step) {
  for (size_t i = 0; i < bytes.size(); i += step) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  return bytes;
}

void PatchesOn() {
  server::URLConfig config;
  config.patches = true;
  server::B_PhpManager::config = config;
}

struct Release {
  Content content;
  tools::PublishSummary Publish(int keep = 2) {
    return tools::Publish({.sourceDir = content.source.string(),
                           .outDir = content.tree.string(),
                           .patchesFrom = keep});
  }
};

TEST(PatchTest, AppliesWhatItMakesAndRefusesWhatDoesNotFit) {
  const std::string old = Noise(200000, 1);
  const std::string target = Changed(old, 997);
  const std::string patch = platform::MakePatch(old, target, 9);
  EXPECT_LT(patch.size(), target.size() / 20);
  // In pieces of every size, as the network hands them over.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, patch.size()}) {
    std::string out(target.size(), '\0');
    auto applier = platform::NewPatchApplier(old, out.data(), out.size());
    for (size_t at = 0; at < patch.size(); at += piece)
      applier->Feed(std::string_view(patch).substr(at, piece));
    EXPECT_TRUE(applier->Complete());
    EXPECT_EQ(applier->Produced(), target.size());
    EXPECT_EQ(out, target) << piece;
  }
  std::string small(target.size() - 1, '\0');
  auto tooSmall = platform::NewPatchApplier(old, small.data(), small.size());
  EXPECT_THROW(tooSmall->Feed(patch), platform::PatchError);
  std::string out(target.size(), '\0');
  auto garbage = platform::NewPatchApplier(old, out.data(), out.size());
  EXPECT_THROW(garbage->Feed(Noise(1000, 2)), platform::PatchError);
}

// publish writes at most one patch per kept release for a file; an index that repeats
// one path past that is not the publisher's, and its extra lines are not kept.
TEST(PatchTest, AnIndexKeepsABoundedNumberOfPatchesPerPath) {
  std::string text;
  for (int i = 0; i < PatchIndex::kMaxPerPath + 50; ++i)
    text += PatchIndex::Line({"a.unity3d", std::to_string(i), "new", 10, "md5"});
  text += PatchIndex::Line({"b.unity3d", "0", "new", 10, "md5"});
  const PatchIndex index = PatchIndex::Parse(text);
  EXPECT_EQ(index.size(), static_cast<size_t>(PatchIndex::kMaxPerPath) + 1);
  EXPECT_NE(index.Find("a.unity3d", std::to_string(PatchIndex::kMaxPerPath - 1), "new"), nullptr);
  EXPECT_EQ(index.Find("a.unity3d", std::to_string(PatchIndex::kMaxPerPath), "new"), nullptr);
  EXPECT_NE(index.Find("b.unity3d", "0", "new"), nullptr);
}

TEST(PatchTest, PublishKeepsTheLastReleasesAndIndexesAPatchFromEach) {
  Release r;
  const std::string v1 = Noise(100000, 3);
  r.content.Set("big.bin", v1);
  r.content.Set("same.txt", "unchanged");
  EXPECT_EQ(r.Publish().patches, 0);
  r.content.Set("big.bin", Changed(v1, 500));
  EXPECT_EQ(r.Publish().patches, 1);
  r.content.Set("big.bin", Changed(v1, 400));
  tools::PublishSummary third = r.Publish();
  EXPECT_EQ(third.patches, 2);  // from each of the two releases kept
  const PatchIndex index = PatchIndex::Parse(ReadText(r.content.tree / "dllpatches.txt"));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.Find("big.bin", platform::Md5Hex(v1), r.content.Md5Of("big.bin")));
  EXPECT_TRUE(fs::exists(r.content.tree / ("big.bin.patch." + platform::Md5Hex(v1))));
  EXPECT_EQ(ReadText(r.content.tree / "patchbase/releases.txt").size(), 2 * 33u);
  // A fourth release keeps two again: the oldest's patch goes with it.
  r.content.Set("big.bin", Changed(v1, 300));
  EXPECT_EQ(r.Publish().patches, 2);
  EXPECT_FALSE(fs::exists(r.content.tree / ("big.bin.patch." + platform::Md5Hex(v1))));
  // Without the option the index goes, so no launcher asks for stale patches.
  tools::Publish({.sourceDir = r.content.source.string(), .outDir = r.content.tree.string()});
  EXPECT_FALSE(fs::exists(r.content.tree / "dllpatches.txt"));
  // Sources may not take the names of the content tree's patch files.
  for (const char* name :
       {"patchbase/x", "dllpatches.txt", "a.bin.patch.0123456789abcdef0123456789abcdef"})
    EXPECT_NE(tools::RefusalOf(name), "") << name;
  EXPECT_EQ(tools::RefusalOf("a.patch.notes"), "");
}

// A launcher that holds version 1 of a large file, and a server with version 2 and a
// patch from version 1.
struct PatchedUpdate {
  Release r;
  std::string v1 = Noise(300000, 4);
  std::string v2 = Changed(v1, 1000);
  std::unique_ptr<FaultServer> server;
  std::unique_ptr<UpdateHost> h;
  std::string patchName;

  PatchedUpdate() {
    test::FillSample(r.content);
    r.content.Set("big.bin", v1);
    r.Publish();
    server = std::make_unique<FaultServer>(r.content.tree);
    h = std::make_unique<UpdateHost>(server->Base());
    PatchesOn();
    EXPECT_TRUE(h->RunPass());
    EXPECT_EQ(ReadText(h->storage / "big.bin"), v1);
    r.content.Set("big.bin", v2);
    EXPECT_EQ(r.Publish().patches, 1);
    patchName = PatchFileName("big.bin", platform::Md5Hex(v1));
  }
  int WholeFetches() const { return server->Count("big.bin"); }
};

TEST(PatchTest, AChangedBundleIsRebuiltFromThePatchAndPassesItsDigest) {
  PatchedUpdate u;
  const int before = u.WholeFetches();
  ASSERT_TRUE(u.h->RunPass());
  EXPECT_EQ(u.h->exceptions, 0);
  EXPECT_EQ(u.server->Count(u.patchName), 1);
  EXPECT_EQ(u.WholeFetches(), before) << "the whole file was fetched";
  EXPECT_EQ(u.server->Count("dllpatches.txt"), 2);
  EXPECT_EQ(ReadText(u.h->storage / "big.bin"), u.v2);
  EXPECT_TRUE(!u.h->host.log().Containing("patched from " + platform::Md5Hex(u.v1)).empty());
  EXPECT_FALSE(u.h->AnyTempFileLeft());
  u.h->ExpectStorageMatches(u.r.content);
  // The replaced copy is kept for a rollback.
  EXPECT_EQ(ReadText(u.h->storage / "rollback/files/big.bin"), u.v1);
}

TEST(PatchTest, PatchesThatCannotMakeTheFileFallBackToTheWholeFile) {
  struct Case {
    const char* name;
    std::function<void(PatchedUpdate&)> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"a corrupt patch",
       [](PatchedUpdate& u) {
         std::string patch = ReadText(u.r.content.tree / u.patchName);
         patch[patch.size() / 2] = static_cast<char>(patch[patch.size() / 2] ^ 0x01);
         WriteFile(u.r.content.tree / u.patchName, patch);
       },
       "patch: Restored data doesn't match checksum"},
      {"a patch for another old file",
       [](PatchedUpdate& u) {
         // Made from another near copy, indexed as the one from version 1: what it takes
         // from its reference differs, so it decodes to other bytes.
         const std::string other = platform::MakePatch(Changed(u.v1, 333), u.v2, 9);
         WriteFile(u.r.content.tree / u.patchName, other);
         std::string index = ReadText(u.r.content.tree / "dllpatches.txt");
         const PatchInfo p = *PatchIndex::Parse(index).Find("big.bin", platform::Md5Hex(u.v1),
                                                            platform::Md5Hex(u.v2));
         WriteFile(u.r.content.tree / "dllpatches.txt",
                   PatchIndex::Line({p.path, p.oldMd5, p.newMd5, static_cast<int64_t>(other.size()),
                                     platform::Md5Hex(other)}));
       },
       "patch: Restored data doesn't match checksum"},
      {"a missing patch", [](PatchedUpdate& u) { fs::remove(u.r.content.tree / u.patchName); },
       "not used: "},
      {"storage no longer holds the old copy",
       [](PatchedUpdate& u) { WriteFile(u.h->storage / "big.bin", "something else"); },
       "not used: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchedUpdate u;
    c.spoil(u);
    const int before = u.WholeFetches();
    ASSERT_TRUE(u.h->RunPass());
    EXPECT_EQ(u.h->exceptions, 0);
    EXPECT_EQ(u.WholeFetches(), before + 1);
    EXPECT_TRUE(!u.h->host.log().Containing(c.why).empty()) << c.why;
    EXPECT_TRUE(!u.h->host.log().Containing("the whole file is fetched").empty());
    EXPECT_EQ(ReadText(u.h->storage / "big.bin"), u.v2);
    EXPECT_FALSE(u.h->AnyTempFileLeft());
    u.h->ExpectStorageMatches(u.r.content);
  }
}

TEST(PatchTest, WithoutTheOptionNoIndexIsAskedFor) {
  Release r;
  test::FillSample(r.content);
  r.Publish();
  server::B_PhpManager::config.reset();
  FaultServer server(r.content.tree);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(server.Count("dllpatches.txt"), 0);
}

}  // namespace
}  // namespace hotlaunch::update
