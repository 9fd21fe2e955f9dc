// Packs in the update pass: with packs on, runs of small files come as pieces of the
// server's packs, fetched by range, each file checked by its own digest and landed and
// recorded one by one; whatever goes wrong with a pack or its index (damaged, missing,
// short, lying, served whole) sends the files concerned back to be fetched alone, and the
// pass still ends with every file right and the release switched.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/pack_index.h"
#include "hotlaunch/update/pack_pieces.h"
#include "hotlaunch/update/release_statement.h"
#include "support/nginx.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

namespace fs = std::filesystem;
using launcher::LoadDll;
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

// The switch as a studio sets it in config.json.
void PacksOn(bool on = true) {
  server::B_PhpManager::config = server::ParseURLConfig(on ? R"({"packs":true})" : "{}");
}

// The sample's bundles, 150 small files and 60 of 100 KB: more than one pack of 4 MiB.
struct Packed {
  Content c;
  tools::PublishSummary summary;
  std::vector<std::string> packs;  // as the index names them, in order

  explicit Packed(tools::PublishOptions extra = {}) {
    test::FillSample(c);
    for (int i = 0; i < 150; ++i)
      c.Set("small/" + std::to_string(i) + ".bin", Noise(500 + 37 * i, static_cast<uint32_t>(i)));
    for (int i = 0; i < 60; ++i)
      c.Set("mid/" + std::to_string(i) + ".bin",
            Noise(100'000 + i, 1000u + static_cast<uint32_t>(i)));
    extra.sourceDir = c.source.string();
    extra.outDir = c.tree.string();
    extra.packs = true;
    summary = tools::Publish(extra);
    for (const PackedFile& f : Index().Entries())
      if (std::find(packs.begin(), packs.end(), f.pack) == packs.end()) packs.push_back(f.pack);
    std::sort(packs.begin(), packs.end());
  }
  PackIndex Index() const {
    return PackIndex::Parse(ReadText(c.tree / "dllpacks.txt"), summary.version);
  }
  // Rewrites the index's lines for which `lie` returns true after changing them.
  void Lie(const std::function<bool(PackedFile&)>& lie) {
    std::string text = PackIndex::Header(summary.version);
    std::vector<PackedFile> entries = Index().Entries();
    std::sort(entries.begin(), entries.end(), [](const PackedFile& a, const PackedFile& b) {
      return std::tie(a.pack, a.offset) < std::tie(b.pack, b.offset);
    });
    for (PackedFile f : entries) {
      lie(f);
      text += PackIndex::Line(f);
    }
    WriteFile(c.tree / "dllpacks.txt", text);
  }
  int SingleFetches(const FaultServer& server) const {
    int n = 0;
    for (const auto& [path, bytes] : c.files) n += server.Count(path);
    return n;
  }
  int PackFetches(const FaultServer& server) const {
    int n = 0;
    for (const std::string& p : packs) n += server.Count(p);
    return n;
  }
};

// Every file right, the release switched to the published version, nothing left beside.
void ExpectSwitched(const UpdateHost& h, const Packed& p) {
  EXPECT_EQ(h.exceptions, 0);
  h.ExpectStorageMatches(p.c);
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), p.summary.version + "\n");
  EXPECT_FALSE(fs::exists(h.storage / "tempdllfiles.txt"));
  EXPECT_FALSE(h.AnyTempFileLeft());
}

class PacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadDll::DownloadsInFlight = 4;
    PacksOn();
  }
};

TEST_F(PacksTest, AFirstInstallTakesTheSmallFilesFromPiecesOfPacks) {
  Packed p;
  ASSERT_GE(p.packs.size(), 2u);
  FaultServer server(p.c.tree);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  ExpectSwitched(h, p);
  EXPECT_EQ(server.Count("dllpacks.txt"), 1);
  // Each piece is one request; what comes alone is at most a last file of a pack that no
  // piece took.
  EXPECT_LE(p.SingleFetches(server), static_cast<int>(p.packs.size()));
  EXPECT_GT(p.PackFetches(server), static_cast<int>(p.packs.size()));
  EXPECT_LT(p.PackFetches(server), 40) << "215 files";
  EXPECT_EQ(h.host.log().Containing("(from packs/").size() + p.SingleFetches(server),
            p.c.files.size());
  // A file the pass already holds is not fetched again, from a pack or alone.
  p.c.Set("small/7.bin", "changed");
  p.summary = tools::Publish(
      {.sourceDir = p.c.source.string(), .outDir = p.c.tree.string(), .packs = true});
  const int packsBefore = server.Count("dllpacks.txt");
  ASSERT_TRUE(h.RunPass());
  ExpectSwitched(h, p);
  EXPECT_EQ(server.Count("dllpacks.txt"), packsBefore + 1);
  EXPECT_EQ(server.Count("small/7.bin"), 1) << "a lone file is fetched alone";
}

TEST_F(PacksTest, AnythingWrongWithAPackOrItsIndexFallsBackToSingleFiles) {
  struct Case {
    const char* name;
    std::function<void(Packed&, FaultServer&)> spoil;
    const char* warning;  // a line that says what happened
    bool everyFile;       // every file is fetched alone, not only those concerned
  };
  auto flipByte = [](Packed& p, size_t at) {
    const fs::path pack = p.c.tree / p.packs[0];
    std::string bytes = ReadText(pack);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    WriteFile(pack, bytes);
  };
  const Case cases[] = {
      {"a damaged pack", [&](Packed& p, FaultServer&) { flipByte(p, 5000); },
       "not taken: its MD5 is", false},
      {"a missing pack", [](Packed& p, FaultServer&) { fs::remove(p.c.tree / p.packs[0]); },
       "not used: HTTP/1.1 404", false},
      {"a pack cut short on the way",
       [](Packed& p, FaultServer& s) { s.Break(p.packs[0], test::Fault::ShortBody); },
       "not used: ", false},
      {"an index that lies about offsets",
       [](Packed& p, FaultServer&) {
         p.Lie([](PackedFile& f) {
           return f.path.rfind("small/1", 0) == 0 && (f.offset += 3, true);
         });
       },
       "not taken: its MD5 is", false},
      {"an index whose ranges lie past the pack's end",
       [](Packed& p, FaultServer&) {
         p.Lie([](PackedFile& f) {
           return f.path.rfind("small/2", 0) == 0 && (f.offset += 1'000'000'000, true);
         });
       },
       "not used: HTTP/1.1 416", false},
      {"an index that lies about sizes",
       [](Packed& p, FaultServer&) {
         p.Lie([](PackedFile& f) { return f.path.rfind("small/3", 0) == 0 && (++f.size, true); });
       },
       "packs: ", false},
      {"an index that lies about digests",
       [](Packed& p, FaultServer&) {
         p.Lie([](PackedFile& f) {
           return f.path.rfind("small/4", 0) == 0 && (f.md5 = std::string(32, 'e'), true);
         });
       },
       "packs: ", false},
      {"an index of another release",
       [](Packed& p, FaultServer&) {
         std::string index = ReadText(p.c.tree / "dllpacks.txt");
         index.replace(index.find(p.summary.version), 32, std::string(32, '0'));
         WriteFile(p.c.tree / "dllpacks.txt", index);
       },
       "pack index: 0 file(s) in packs", true},
      {"no index", [](Packed& p, FaultServer&) { fs::remove(p.c.tree / "dllpacks.txt"); },
       "no pack index (", true},
      // Its right lines, then more lines than a manifest may have: millions of tiny
      // entries would take gigabytes, so the index is not read at all.
      {"an index longer than a manifest may be",
       [](Packed& p, FaultServer&) {
         std::string index = ReadText(p.c.tree / "dllpacks.txt");
         index.append(PackIndex::kMaxLines, '\n');
         WriteFile(p.c.tree / "dllpacks.txt", index);
       },
       "pack index not used: ", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Packed p;
    FaultServer server(p.c.tree);
    k.spoil(p, server);
    UpdateHost h(server.Base());
    ASSERT_TRUE(h.RunPass());
    ExpectSwitched(h, p);
    EXPECT_FALSE(h.host.log().Containing(k.warning).empty()) << k.warning;
    if (k.everyFile) {
      EXPECT_EQ(p.SingleFetches(server), static_cast<int>(p.c.files.size()));
    } else {
      // The damage is paid for by the files concerned, not by the whole pass.
      EXPECT_GT(p.SingleFetches(server), 0);
      EXPECT_LT(p.SingleFetches(server), static_cast<int>(p.c.files.size()) / 2);
      EXPECT_GT(p.PackFetches(server), 0);
    }
  }
}

TEST_F(PacksTest, AHostThatIgnoresRangesGetsNoFurtherPieces) {
  Packed p;
  FaultServer server(p.c.tree);
  server.Break("packs/", test::Fault::IgnoresRange);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  ExpectSwitched(h, p);
  EXPECT_EQ(h.host.log().Containing("the host does not serve ranges").size(), 1u);
  // The pieces started before the first answer came, and no more.
  EXPECT_LE(p.PackFetches(server), LoadDll::DownloadsInFlight);
  EXPECT_EQ(p.SingleFetches(server), static_cast<int>(p.c.files.size()));
}

TEST_F(PacksTest, WithoutTheSwitchNoIndexIsAskedFor) {
  PacksOn(false);
  Packed p;
  FaultServer server(p.c.tree);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  ExpectSwitched(h, p);
  EXPECT_EQ(server.Count("dllpacks.txt"), 0);
  EXPECT_EQ(p.PackFetches(server), 0);
}

// A signed release through packs, from nginx: each slice is checked against the SHA-256
// and size the statement signs, not only the manifest's MD5.
TEST_F(PacksTest, ASignedReleaseComesThroughPacksAndEverySliceMeetsItsStatement) {
  const platform::Ed25519KeyPair keys = platform::GenerateEd25519KeyPair();
  platform::testing::TempDir keyDir;
  const std::string keyFile = (keyDir.path() / "release.pem").string();
  WriteFile(keyFile, keys.privatePem);
  Packed p({.signKeyFiles = {keyFile}, .product = "sample"});
  testsupport::Nginx nginx(p.c.tree);
  UpdateHost h(nginx.Base());
  h.host.resources().Set("GameVersion", R"({"ProductID":"sample"})");
  buildinfo::B_UpdateData::Instance().InitGameVersion();
  h.scene.launcher->SetReleaseKeys({keys.publicPem});
  ASSERT_TRUE(h.RunPass());
  ExpectSwitched(h, p);
  EXPECT_FALSE(h.host.log().Containing("(from packs/").empty());

  // The next release's statement lists other bytes for a packed file than the pack holds
  // under the manifest's MD5: neither the piece nor the file alone may stage it.
  for (const char* name : {"small/9.bin", "small/90.bin", "small/91.bin"})
    p.c.Set(name, std::string(name) + ", second");
  p.summary = tools::Publish({.sourceDir = p.c.source.string(),
                              .outDir = p.c.tree.string(),
                              .packs = true,
                              .signKeyFiles = {keyFile},
                              .product = "sample"});
  const fs::path file = p.c.tree / "updaterelease.json";
  ReleaseStatement st = ReleaseStatement::ReadUnchecked(ReadText(file));
  st.files["small/90.bin"].sha256 = platform::Sha256Hex("x");
  WriteFile(file, st.Sign({keys.privatePem}));
  const std::string old90 = ReadText(h.storage / "small/90.bin");
  const size_t packedBefore = h.host.log().Containing("(from packs/").size();
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_EQ(h.host.log().Containing("(from packs/").size(), packedBefore + 2);
  EXPECT_FALSE(h.host.log().Containing("File small/90.bin from ").empty());
  EXPECT_FALSE(h.host.log().Containing("release check failed: ").empty()) << "nor alone";
  EXPECT_EQ(ReadText(h.storage / "small/90.bin"), old90);
  EXPECT_FALSE(fs::exists(h.storage / "staging/files/small/90.bin"));
  EXPECT_EQ(ReadText(h.storage / "staging/files/small/91.bin"), "small/91.bin, second");
  EXPECT_FALSE(h.AnyTempFileLeft());
}

// A piece of many tiny files (here 20,000, where a lying manifest could make it a million):
// the main thread's work for its files goes on over frames instead of freezing one.
TEST_F(PacksTest, APieceOfManyTinyFilesLandsOverSeveralFrames) {
  Content c;
  test::FillSample(c);
  constexpr int kFiles = 20'000;
  for (int i = 0; i < kFiles; ++i) c.Set("tiny/" + std::to_string(i), std::to_string(i % 10));
  tools::PublishOptions options;
  options.sourceDir = c.source.string();
  options.outDir = c.tree.string();
  options.packs = true;
  tools::Publish(options);
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  int completions = 0;
  h.scene.launcher->StartCoroutine(
      h.scene.launcher->DownLoadAssets([&completions] { ++completions; }, [] {}));
  size_t seen = 0;
  int framesWithRecords = 0;
  int mostInAFrame = 0;
  ASSERT_TRUE(h.host.StepUntil(
      [&] {
        const auto& lines = h.host.log().lines();
        int recorded = 0;
        for (; seen < lines.size(); ++seen)
          if (lines[seen].text.find(" (from packs/") != std::string::npos) ++recorded;
        if (recorded > 0) ++framesWithRecords;
        mostInAFrame = std::max(mostInAFrame, recorded);
        return completions > 0;
      },
      120));
  h.ExpectStorageMatches(c);
  // One piece holds them all: before, they were recorded in one frame.
  EXPECT_GE(framesWithRecords, 2);
  EXPECT_LT(mostInAFrame, kFiles);
}

// The plan of pieces: runs of consecutive wait-list entries in one pack, split at another
// pack, a large gap, a file no pack holds and the piece's size; single files stay single.
TEST(PackPiecesTest, RunsOfTheWaitListBecomePiecesWithinTheirBounds) {
  platform::testing::TestHost host;
  const std::string md5(32, 'a');
  std::string index = PackIndex::Header(md5);
  std::vector<ResInfo> waitList;
  auto add = [&](const std::string& path, int32_t size, const std::string& pack, int64_t offset) {
    ResInfo entry;
    entry.md5Path = path;
    entry.md5 = md5;
    entry.size = size;
    waitList.push_back(entry);
    if (!pack.empty()) index += PackIndex::Line({path, md5, size, pack, offset});
  };
  add("a", 100, "packs/p-0000.pack", 0);
  add("b", 100, "packs/p-0000.pack", 100);
  add("c", 100, "packs/p-0000.pack", 300);  // a small gap: same piece
  add("d", 100, "packs/p-0001.pack", 0);    // another pack
  add("e", 100, "packs/p-0001.pack", 100);
  add("f", 100, "packs/p-0001.pack", 200'000);  // a large gap
  add("g", 100, "packs/p-0001.pack", 200'100);
  add("h", 100, "", 0);                         // in no pack
  add("i", 100, "packs/p-0001.pack", 300'000);  // alone between singles
  add("j", 100, "", 0);
  add("K", 100, "packs/p-0001.pack", 400'000);  // the same name in storage as "k"
  add("k", 100, "packs/p-0001.pack", 400'100);
  for (int n = 0; n < 30; ++n)  // 30 files of 100 KB: pieces of at most 1 MiB
    add("m" + std::to_string(n), 100'000, "packs/p-0002.pack", 100'000 * n);
  const ResMap local, temp;
  const PackIndex packs = PackIndex::Parse(index, md5);
  WaitList plan(host.engine().GetFileSystem(), StateFiles(host.engine().GetFileSystem(), "/s/"),
                {.local = local, .temp = temp, .packs = &packs});
  const PackPieces pieces(waitList, plan, 1);
  std::vector<std::pair<int32_t, int32_t>> spans;
  for (const PackPiece& piece : pieces.pieces()) {
    spans.emplace_back(piece.begin(), piece.end());
    EXPECT_LE(piece.Bytes(), PackPieces::kMaxPieceBytes);
    EXPECT_EQ(piece.first, piece.files.front().offset);
    EXPECT_EQ(piece.last, piece.files.back().offset + piece.files.back().size - 1);
  }
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 3},   {3, 5},   {5, 7},
                                                             {12, 22}, {22, 32}, {32, 42}};
  EXPECT_EQ(spans, expected);
  EXPECT_EQ(pieces.StartingAt(0), &pieces.pieces()[0]);
  EXPECT_EQ(pieces.StartingAt(1), nullptr);
}

}  // namespace
}  // namespace hotlaunch::update
