// Power loss during update passes: storage on an in-memory disk that keeps, when the power
// goes, only what was made durable (and, by chance, some of what was not); the power goes
// at random moments of passes and right after them; each "launch" is a new host on what
// survived, landing small files on its landing thread as a desktop host does. After every
// cut, what the next game start reads is exactly one published release: the one "ver.txt"
// records, every file with that release's bytes. Nothing that a record vouches for may be
// wrong, and what the records cannot vouch for must be fetched again.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/fault_injecting_file_system.h"
#include "hotlaunch/ports/testing/scripted_http_client.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/pack_index.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/rollback.h"
#include "support/scripted_http.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using platform::testing::FaultInjectingFileSystem;
using platform::testing::ForwardingFileSystem;
using platform::testing::MemoryFileSystem;
using platform::testing::ScriptedHttpClient;

constexpr const char* kCdn = "http://cdn.test/";
constexpr const char* kStorage = "/storage/";

// The content server: a version of every file, its manifest and version line, and packs of
// the files (of 64 KiB, so that a pass fetches several) with their index.
struct Server {
  std::vector<std::string> paths;
  std::map<std::string, std::string> files;  // path -> bytes
  std::string manifest, version;
  std::map<std::string, std::string> packs;  // pack path -> bytes
  std::string packIndex;
  // Every version published so far, with its files and manifest.
  std::map<std::string, std::pair<std::map<std::string, std::string>, std::string>> releases;

  Server() {
    for (const char* bundle : {"aot.unity3d", "hotfix.unity3d", "xhotfix/base.unity3d"})
      paths.emplace_back(bundle);
    for (int i = 0; i < 30; ++i)
      paths.push_back((i % 3 ? "d" + std::to_string(i % 4) + "/" : std::string()) + "f" +
                      std::to_string(i) + ".bin");
  }
  // A new version: each file takes one of three contents, so files change, stay or go
  // back to what an earlier version had.
  void Publish(std::mt19937& random) {
    manifest.clear();
    for (const std::string& path : paths) {
      int variant = std::uniform_int_distribution<int>(0, 2)(random);
      size_t size = 100 + std::hash<std::string>{}(path + std::to_string(variant)) % 20000;
      std::string bytes(size, static_cast<char>('a' + variant));
      bytes += path;
      files[path] = bytes;
      manifest += "{'" + path + "','" + platform::Md5Hex(bytes) + "','" +
                  std::to_string(bytes.size()) + "'}\n";
    }
    version = platform::Md5Hex(manifest);
    releases[version] = {files, manifest};
    packs.clear();
    packIndex = PackIndex::Header(version);
    std::string pack;
    for (const std::string& path : paths) {
      if (pack.size() + files[path].size() > (64u << 10)) {
        packs[PackFileName(version, static_cast<int>(packs.size()))] = std::move(pack);
        pack.clear();
      }
      const std::string name = PackFileName(version, static_cast<int>(packs.size()));
      packIndex += PackIndex::Line({path, platform::Md5Hex(files[path]),
                                    static_cast<int64_t>(files[path].size()), name,
                                    static_cast<int64_t>(pack.size())});
      pack += files[path];
    }
    packs[PackFileName(version, static_cast<int>(packs.size()))] = std::move(pack);
  }
  std::unique_ptr<ScriptedHttpClient> Client() const {
    auto http = testsupport::ScriptedHttp();
    const std::string content = std::string(kCdn) + "StreamingAssets/";
    http->Allow(content + "updatever.txt", ScriptedHttpClient::Ok(version));
    http->Allow(content + "dllfiles.txt", ScriptedHttpClient::Ok(manifest));
    for (const auto& [path, bytes] : files)
      http->Allow(content + path, ScriptedHttpClient::Ok(bytes));
    http->Allow(content + std::string(PackIndex::kName), ScriptedHttpClient::Ok(packIndex));
    for (const auto& [path, bytes] : packs)
      http->Allow(content + path, ScriptedHttpClient::Ok(bytes));
    return http;
  }
};

struct Launch {
  bool succeeded = false;
  bool cut = false;  // the power went during the pass
  int64_t operations = 0;
  std::vector<std::string> fetched;
  int fromPacks = 0;  // of them, files a piece of a pack brought
};

class PowerLoss {
 public:
  explicit PowerLoss(uint32_t seed) : random_(seed) {
    disk_.CreateFolders(kStorage);
    disk_.SyncFolder("/");
  }

  Server server;

  // One launch: a new host on what the disk kept, one update pass, the power cut before
  // the `cutBefore`th changing file operation or, if the pass ends first, right after it.
  Launch Run(std::optional<int64_t> cutBefore) {
    Launch launch;
    {
      platform::testing::TestHostOptions options;
      options.files = std::make_unique<ForwardingFileSystem>(faults_);
      options.http = server.Client();
      test::UpdateHost h(kCdn, std::move(options));
      launcher::LoadDll::SetUpdateLocations(std::string(kCdn) + "StreamingAssets/", kStorage);
      const int64_t before = faults_.ChangingOperations();
      if (cutBefore) faults_.CutPowerBefore(*cutBefore, static_cast<uint32_t>(random_()));
      h.scene.launcher->StartCoroutine(
          h.scene.launcher->DownLoadAssets([&h] { ++h.completions; }, [&h] { ++h.exceptions; }));
      EXPECT_TRUE(h.host.StepUntil([&] { return h.completions > 0 || faults_.PowerIsOff(); }, 30));
      launch.cut = faults_.PowerIsOff();
      launch.succeeded = !launch.cut && h.completions > 0 && h.exceptions == 0;
      launch.operations = faults_.ChangingOperations() - before;
      faults_.ClearFaults();
      if (!faults_.PowerIsOff()) faults_.CutPowerNow(static_cast<uint32_t>(random_()));
      for (const auto& line : h.host.log().lines()) {
        const std::string marker = "File ";
        size_t at = line.text.find(" DownSize : ");
        if (line.text.rfind(marker, 0) == 0 && at != std::string::npos)
          launch.fetched.push_back(line.text.substr(marker.size(), at - marker.size()));
        launch.fromPacks += line.text.find(" (from packs/") != std::string::npos;
      }
    }  // the machine goes down with the power off
    faults_.RestorePower();
    return launch;
  }

  std::string RecordedLine() {
    std::optional<std::string> ver = disk_.ReadFile(std::string(kStorage) + "ver.txt");
    return ver ? ver->substr(0, ver->find('\n')) : "";
  }
  bool VersionIs(const std::string& version) {
    std::optional<std::string> ver = disk_.ReadFile(std::string(kStorage) + "ver.txt");
    return ver && ver->substr(0, ver->find('\n')) == version;
  }
  // Storage records the server's version.
  bool VersionRecorded() {
    std::optional<std::string> ver = disk_.ReadFile(std::string(kStorage) + "ver.txt");
    return ver && ver->substr(0, ver->find('\n')) == server.version;
  }
  // What the next game start reads, once the launch has completed a switch a cut left under
  // way (as every launch does first): the release "ver.txt" records, whole. Returns what is
  // wrong with it; empty when storage holds exactly one published release.
  std::vector<std::string> NotOneRelease() {
    StateFiles storage(faults_, kStorage);
    ReleaseSwitch release(storage);
    if (release.Pending()) release.Complete();
    std::vector<std::string> wrong;
    const std::string line = RecordedLine();
    if (line.empty()) {
      // Nothing was ever switched to: no content file is at its place yet.
      for (const std::string& path : server.paths)
        if (disk_.FileExists(kStorage + path))
          wrong.push_back(path + " is in place before any release");
      return wrong;
    }
    auto it = server.releases.find(line);
    if (it == server.releases.end()) return {"ver.txt records an unknown version " + line};
    const auto& [files, manifest] = it->second;
    for (const auto& [path, bytes] : files)
      if (disk_.ReadFile(kStorage + path) != bytes) wrong.push_back(path + " is not of " + line);
    if (disk_.ReadFile(std::string(kStorage) + "updatedllfiles.txt") != manifest)
      wrong.push_back("the local manifest is not of " + line);
    return wrong;
  }
  // The files storage holds with the wrong bytes.
  std::vector<std::string> WrongFiles() {
    std::vector<std::string> wrong;
    for (const auto& [path, bytes] : server.files) {
      std::optional<std::string> held = disk_.ReadFile(kStorage + path);
      if (!held || platform::Md5Hex(*held) != platform::Md5Hex(bytes)) wrong.push_back(path);
    }
    return wrong;
  }

  // Files the backup keeps whose bytes are not its manifest's: keeping what a pass
  // replaced may never leave a wrong copy behind, even when a power loss took some.
  std::vector<std::string> WrongKeptFiles() {
    std::vector<std::string> wrong;
    ResMap kept;
    ReadManifestLines(
        disk_.ReadFile(std::string(kStorage) + "rollback/updatedllfiles.txt").value_or(""), kept);
    for (const std::string& file : disk_.ListFiles()) {
      const std::string prefix = std::string(kStorage) + "rollback/files/";
      if (file.rfind(prefix, 0) != 0) continue;
      const ResInfo* entry = kept.Find(file.substr(prefix.size()));
      if (!entry || platform::Md5Hex(disk_.ReadFile(file).value_or("")) != entry->md5)
        wrong.push_back(file);
    }
    return wrong;
  }
  // Puts the release before the recorded one back, the power cut before the `cutBefore`th
  // changing operation and the restore run again until it is through, as the next launches
  // would; false when there was nothing to go back to.
  bool RollBack(std::optional<int64_t> cutBefore) {
    StateFiles storage(faults_, kStorage);
    ReleaseBackup backup(storage);
    std::optional<std::string> ver = disk_.ReadFile(std::string(kStorage) + "ver.txt");
    if (!ver || !backup.HoldsReleaseBefore(ver->substr(0, ver->find('\n')))) return false;
    if (cutBefore) faults_.CutPowerBefore(*cutBefore, static_cast<uint32_t>(random_()));
    for (int tries = 0; tries < 5; ++tries) {
      // A restore cut while it let the backup go has nothing left to do.
      if (tries > 0 && !backup.ReadRecord()) break;
      try {
        backup.Restore();
        break;
      } catch (const std::exception& e) {
        if (!faults_.PowerIsOff()) {
          ADD_FAILURE() << e.what();
          break;
        }
        faults_.ClearFaults();
        faults_.RestorePower();
      }
    }
    return true;
  }
  // What the local manifest vouches for and storage holds wrong (or not at all).
  std::vector<std::string> WrongVouchedFiles() {
    std::vector<std::string> wrong;
    ResMap local;
    ReadManifestLines(disk_.ReadFile(std::string(kStorage) + "updatedllfiles.txt").value_or(""),
                      local);
    for (const auto& [path, entry] : local) {
      std::optional<std::string> held = disk_.ReadFile(kStorage + path);
      if (!held || platform::Md5Hex(*held) != entry.md5) wrong.push_back(path);
    }
    return wrong;
  }

  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
  MemoryFileSystem disk_;
  FaultInjectingFileSystem faults_{disk_};
};

// With one file in flight and with eight (lines then land in the order files complete), and
// with eight and packs (the files of a piece land one after the other on the landing thread).
struct InFlight {
  int downloads;
  bool packs;
};
class PowerLossInFlightTest : public ::testing::TestWithParam<InFlight> {};

TEST_P(PowerLossInFlightTest, UpdatePassesCutAtRandomNeverLeaveAVouchedForFileWrong) {
  launcher::LoadDll::DownloadsInFlight = GetParam().downloads;
  if (GetParam().packs) {
    server::URLConfig config;
    config.packs = true;
    server::B_PhpManager::config = config;
  }
  constexpr int kRounds = 40;
  constexpr int kCutsPerRound = 5;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    PowerLoss machine(seed);
    machine.server.Publish(machine.random());
    // A whole first pass, to learn how many file operations a pass takes.
    Launch first = machine.Run(std::nullopt);
    ASSERT_TRUE(first.succeeded);
    ASSERT_TRUE(machine.VersionRecorded());
    ASSERT_EQ(machine.WrongFiles(), std::vector<std::string>{});
    std::uniform_int_distribution<int64_t> cutPoint(1, first.operations);

    int cuts = 0, launches = 1, fetched = 0, fetchedAgain = 0, newVersionsMidway = 0, fromPacks = 0;
    for (int round = 0; round < kRounds; ++round) {
      machine.server.Publish(machine.random());
      std::map<std::string, int> fetches;  // in this round, per path
      for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, kCutsPerRound + 5) << "no pass got through in round " << round;
        std::optional<int64_t> cut;
        if (attempt < kCutsPerRound) cut = cutPoint(machine.random());
        Launch launch = machine.Run(cut);
        ++launches;
        cuts += launch.cut;
        for (const std::string& path : launch.fetched) ++fetches[path];
        fromPacks += launch.fromPacks;
        EXPECT_EQ(machine.NotOneRelease(), std::vector<std::string>{})
            << "round " << round << ", launch " << attempt;
        if (machine.VersionRecorded()) {
          EXPECT_EQ(machine.WrongFiles(), std::vector<std::string>{})
              << "the version is recorded, round " << round << ", launch " << attempt;
          EXPECT_EQ(machine.WrongKeptFiles(), std::vector<std::string>{})
              << "the version is recorded, round " << round << ", launch " << attempt;
          break;
        }
        // Sometimes a new version comes out while a device is still part way.
        if (launch.cut && std::bernoulli_distribution(0.2)(machine.random())) {
          machine.server.Publish(machine.random());
          ++newVersionsMidway;
        }
      }
      for (const auto& [path, n] : fetches) {
        fetched += n;
        fetchedAgain += n - 1;
      }
    }
    EXPECT_EQ(machine.WrongFiles(), std::vector<std::string>{});
    EXPECT_EQ(fromPacks > 0, GetParam().packs);
    std::printf(
        "power loss, %d in flight%s, seed %u: %d rounds, %d launches, %d cut during a pass, %d new "
        "versions part way, %d files fetched (%d from packs), %d of them again\n",
        GetParam().downloads, GetParam().packs ? " with packs" : "", seed, kRounds, launches, cuts,
        newVersionsMidway, fetched, fromPacks, fetchedAgain);
  }
}

// Rollbacks with the power cut at random moments of the restore, between passes that are
// cut too: after each, the version before is recorded and every file the local manifest
// vouches for is in storage with its digest.
TEST(PowerLossTest, RollbacksCutAtRandomNeverLeaveAVouchedForFileWrong) {
  constexpr int kRounds = 25;
  for (uint32_t seed : {4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    PowerLoss machine(seed);
    machine.server.Publish(machine.random());
    Launch first = machine.Run(std::nullopt);
    ASSERT_TRUE(first.succeeded);
    std::uniform_int_distribution<int64_t> cutPoint(1, first.operations);
    int rollbacks = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string before = machine.RecordedLine();
      machine.server.Publish(machine.random());
      for (int attempt = 0; !machine.VersionRecorded(); ++attempt) {
        ASSERT_LT(attempt, 8) << "no pass got through in round " << round;
        std::optional<int64_t> cut;
        if (attempt < 3) cut = cutPoint(machine.random());
        machine.Run(cut);
      }
      ASSERT_EQ(machine.WrongKeptFiles(), std::vector<std::string>{}) << "round " << round;
      if (!std::bernoulli_distribution(0.5)(machine.random())) continue;
      std::optional<int64_t> cut;
      if (std::bernoulli_distribution(0.8)(machine.random()))
        cut = std::uniform_int_distribution<int64_t>(1, 60)(machine.random());
      ASSERT_TRUE(machine.RollBack(cut)) << "round " << round;
      ++rollbacks;
      EXPECT_EQ(machine.WrongVouchedFiles(), std::vector<std::string>{}) << "round " << round;
      EXPECT_FALSE(machine.VersionRecorded());
      EXPECT_TRUE(machine.VersionIs(before)) << "round " << round;
    }
    EXPECT_GT(rollbacks, 0);
    std::printf("power loss, seed %u: %d rounds, %d rollbacks cut at random\n", seed, kRounds,
                rollbacks);
  }
}
// A backup discarded with the power cut at any of its steps, whatever the disk kept of
// what was not durable, leaves no kept copy that the next discard would not know of (the
// next backup would take it for its own base's).
TEST(PowerLossTest, ADiscardCutAnywhereLeavesNoKeptCopyTheNextDiscardMisses) {
  const std::vector<std::string> paths = {"d/f.bin", "g.bin"};
  int cutsInside = 0;
  for (int64_t cut = 1; cut <= 12; ++cut)
    for (uint32_t seed = 1; seed <= 30; ++seed) {
      SCOPED_TRACE("cut before operation " + std::to_string(cut) + ", seed " +
                   std::to_string(seed));
      MemoryFileSystem disk;
      disk.CreateFolders(kStorage);
      disk.SyncFolder("/");
      FaultInjectingFileSystem faults(disk);
      StateFiles storage(faults, kStorage);
      ResMap base;
      for (const std::string& path : paths) {
        disk.SetFile(kStorage + path, "old " + path);
        ResInfo entry;
        entry.md5Path = path;
        entry.md5 = platform::Md5Hex("old " + path);
        entry.size = static_cast<int32_t>(("old " + path).size());
        base.Set(std::move(entry));
      }
      ReleaseBackup backup(storage);
      backup.Begin(std::string("v1"), base, paths);
      for (const std::string& path : paths) backup.Keep(path);
      storage.SyncDisk();

      faults.CutPowerBefore(cut, seed);
      try {
        backup.Discard();
      } catch (const std::exception&) {
      }
      cutsInside += faults.PowerIsOff();
      faults.ClearFaults();
      if (!faults.PowerIsOff()) faults.CutPowerNow(seed);
      faults.RestorePower();

      // The next update of another base discards what is left and begins anew.
      ReleaseBackup(storage).Begin(std::string("v2"), ResMap{}, {});
      for (const std::string& file : disk.ListFiles())
        EXPECT_NE(file.rfind(std::string(kStorage) + "rollback/files/", 0), 0u)
            << file << " outlived two discards";
    }
  EXPECT_GT(cutsInside, 0);
}

INSTANTIATE_TEST_SUITE_P(InFlight, PowerLossInFlightTest,
                         ::testing::Values(InFlight{1, false}, InFlight{8, false},
                                           InFlight{8, true}),
                         [](const auto& param) {
                           return std::to_string(param.param.downloads) +
                                  (param.param.packs ? "WithPacks" : "");
                         });

}  // namespace
}  // namespace hotlaunch::update
