#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "hotlaunch/launcher/aes_manager.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/ports/testing/fault_injecting_file_system.h"
#include "hotlaunch/ports/testing/forwarding_file_system.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using platform::LogLevel;
using test::Content;
using test::Fault;
using test::FaultServer;
using test::ReadText;
using test::UpdateHost;
using test::WriteFile;

TEST(UpdatePassTest, FirstLaunchFetchesWhatThePackageLacksThenNothingThenOnlyTheChange) {
  Content c;
  test::FillSample(c);
  auto v1 = c.Publish();
  testsupport::Nginx nginx(c.tree);
  UpdateHost h(nginx.Base());
  // The app package ships a.txt as it is on the server, and an older dir/b.bin.
  WriteFile(h.package / "dllfiles.txt", c.ManifestLine("a.txt") + "\n{'dir/b.bin','0ld','3'}\n");
  WriteFile(h.package / "a.txt", c.files["a.txt"]);

  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  auto requests = nginx.RequestsByPath();
  EXPECT_EQ(requests["/StreamingAssets/updatever.txt"], 1);
  EXPECT_EQ(requests["/StreamingAssets/dllfiles.txt"], 1);
  EXPECT_EQ(requests["/StreamingAssets/a.txt"], 0);
  EXPECT_EQ(requests["/StreamingAssets/dir/b.bin"], 1);
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), v1.version + "\n");
  EXPECT_EQ(ReadText(h.storage / "updatedllfiles.txt"), ReadText(c.tree / "dllfiles.txt"));
  EXPECT_FALSE(platform::FileExists((h.storage / "dllfiles.txt").string()));
  EXPECT_FALSE(platform::FileExists((h.storage / "tempdllfiles.txt").string()));
  EXPECT_FALSE(platform::FileExists((h.storage / "a.txt").string()));
  h.ExpectStorageMatches(c);
  EXPECT_FALSE(h.AnyTempFileLeft());
  const auto& bundles = LoadDll::AssetDatas();
  EXPECT_EQ(bundles.at("aot.unity3d"), c.files["aot.unity3d"]);
  EXPECT_EQ(bundles.at("hotfix.unity3d"), c.files["hotfix.unity3d"]);
  EXPECT_EQ(bundles.at("xhotfix/base.unity3d"), c.files["xhotfix/base.unity3d"]);
  EXPECT_EQ(LoadDll::GetWebRequestPath("aot.unity3d"),
            "file://" + (h.storage / "aot.unity3d").string());
  EXPECT_EQ(LoadDll::GetWebRequestPath("a.txt"), "file://" + (h.package / "a.txt").string());

  // Nothing changed: one small request, no manifest.
  ASSERT_TRUE(h.RunPass());
  EXPECT_TRUE(h.host.log().Has(LogLevel::Info, "Update : Dll No Change !"));
  requests = nginx.RequestsByPath();
  EXPECT_EQ(requests["/StreamingAssets/updatever.txt"], 2);
  EXPECT_EQ(requests["/StreamingAssets/dllfiles.txt"], 1);

  // One changed file: only that one is fetched.
  c.Set("dir/b.bin", std::string(6000, 'B'));
  auto v2 = c.Publish();
  ASSERT_NE(v2.version, v1.version);
  ASSERT_TRUE(h.RunPass());
  requests = nginx.RequestsByPath();
  EXPECT_EQ(requests["/StreamingAssets/dir/b.bin"], 2);
  EXPECT_EQ(requests["/StreamingAssets/aot.unity3d"], 1);
  EXPECT_EQ(requests["/StreamingAssets/hotfix.unity3d"], 1);
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), v2.version + "\n");
  h.ExpectStorageMatches(c);
  EXPECT_EQ(h.exceptions, 0);
}

// The fault tests run with one file in flight and with eight.
class UpdatePassInFlightTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { LoadDll::DownloadsInFlight = GetParam(); }
};

TEST_P(UpdatePassInFlightTest, FaultsFailTheAttemptsAndTheNextPassFetchesOnlyWhatIsMissing) {
  const std::pair<const char*, Fault> faults[] = {
      {"short body", Fault::ShortBody},
      {"wrong byte", Fault::WrongByte},
      {"404", Fault::NotFound},
      {"500", Fault::ServerError},
      {"reset mid-body", Fault::ResetMidBody},
      {"stall mid-body", Fault::StallMidBody},
      {"empty body", Fault::EmptyBody},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    Content c;
    test::FillSample(c);
    c.Set("victim.bin", std::string(200'000, 'v'));
    c.Publish();
    FaultServer server(c.tree);
    UpdateHost h(server.Base());
    h.host.engine().GetHttp().SetSettings({.connectTimeoutMs = 2000,
                                           .lowSpeedLimitBytesPerSecond = 1,
                                           .lowSpeedTimeSeconds = 1,
                                           .maxRedirects = 8});
    WriteFile(h.storage / "victim.bin", "the old, good copy");
    server.Break("victim.bin", fault);

    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(h.exceptions, 1);
    EXPECT_EQ(server.Count("victim.bin"), LoadDll::kMaxFileAttempts);
    EXPECT_EQ(ReadText(h.storage / "victim.bin"), "the old, good copy");
    EXPECT_FALSE(platform::FileExists((h.storage / "ver.txt").string()));
    EXPECT_FALSE(platform::FileExists((h.storage / "updatedllfiles.txt").string()));
    EXPECT_FALSE(h.AnyTempFileLeft());
    std::string list = ReadText(h.storage / "tempdllfiles.txt");
    EXPECT_EQ(list.find("'victim.bin','" + c.Md5Of("victim.bin")), std::string::npos);
    EXPECT_NE(list.find(c.ManifestLine("a.txt").substr(0, 20)), std::string::npos);
    EXPECT_TRUE(h.host.log().Has(LogLevel::Error, "下载异常 已下载5 等待数:0 总文件数:6"));

    server.Heal();
    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(h.exceptions, 1);
    EXPECT_EQ(server.Count("victim.bin"), LoadDll::kMaxFileAttempts + 1);
    EXPECT_EQ(server.Count("a.txt"), 1);
    EXPECT_EQ(server.Count("dir/b.bin"), 1);
    h.ExpectStorageMatches(c);
    EXPECT_EQ(ReadText(h.storage / "updatedllfiles.txt"), ReadText(c.tree / "dllfiles.txt"));
    EXPECT_FALSE(platform::FileExists((h.storage / "tempdllfiles.txt").string()));
  }
}

TEST(UpdatePassTest, BadManifestEntriesAreSkippedAndNothingLeavesStorage) {
  Content c;
  test::FillSample(c);
  c.Publish();
  const std::string good = c.ManifestLine("a.txt");
  c.ReplaceManifest("\n{}\nx\n{'a.txt','stale','1'}\n{'../escape.txt','" + c.Md5Of("a.txt") +
                    "','7'}\n"
                    "{'/tmp/abs.txt','m','7'}\n{'dir\\back.txt','m','7'}\n{'C:drive.txt','m','7'}\n"
                    "{'two','fields'}\n" +
                    good + "\n");
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  EXPECT_EQ(server.Count("a.txt"), 1);  // once, with the repeated line's digest
  EXPECT_EQ(ReadText(h.storage / "a.txt"), c.files["a.txt"]);
  EXPECT_EQ(server.loopback().RequestCount(), 2u + 1u + 0u);  // version, manifest, a.txt
  EXPECT_FALSE(std::filesystem::exists(h.storage.parent_path() / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(h.storage / "dir\\back.txt"));
  EXPECT_EQ(h.host.log().Containing("manifest path outside the storage directory").size(), 4u);
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), ReadText(c.tree / "updatever.txt"));
}

// The sizes a manifest lists add up past what 32 bits hold long before a phone runs out of
// storage for them; the wait list's total must not wrap.
TEST(UpdatePassTest, TheWaitListTotalsSizesAbove2GiB) {
  Content c;
  test::FillSample(c);
  c.Publish();
  const std::string big = "','" + c.Md5Of("a.txt") + "','2000000000'}\n";
  c.ReplaceManifest("{'big1.bin" + big + "{'big2.bin" + big + "{'big3.bin" + big);
  FaultServer server(c.tree);  // serves none of them: the list stays as it was gathered
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_EQ(h.scene.launcher->m_packWairDownList[0]->fileSize, int64_t{6000000000});
}

TEST(UpdatePassTest, EmptyOrBomOnlyVersionFileMeansNoChange) {
  for (std::string body : {std::string(""), std::string("\xEF\xBB\xBF")}) {
    Content c;
    test::FillSample(c);
    c.Publish();
    WriteFile(c.tree / "updatever.txt", body);
    FaultServer server(c.tree);
    UpdateHost h(server.Base());
    ASSERT_TRUE(h.RunPass());
    EXPECT_TRUE(h.host.log().Has("Update : Dll No Change !"));
    EXPECT_EQ(server.Count("dllfiles.txt"), 0);
    const std::string expected = body.empty() ? "Error " + h.storage.string() + "/updatever.txt"
                                              : "verName Error " + h.storage.string() + "/ver.txt";
    EXPECT_TRUE(h.host.log().Has(expected)) << expected;
  }
}

TEST(UpdatePassTest, TemporaryListAndLeftoverTempFilesAreHonoured) {
  Content c;
  test::FillSample(c);
  c.Set("c.bin", "ccc");
  c.Publish();
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  // An earlier pass staged a.txt (current digest) and c.bin (an older digest), then tore a
  // line, and a killed attempt left a temporary file beside a staged one.
  WriteFile(h.storage / "staging/files/a.txt", c.files["a.txt"]);
  WriteFile(h.storage / "staging/files/c.bin", "c of an older release");
  WriteFile(h.storage / "c.bin", "old c");
  WriteFile(h.storage / "tempdllfiles.txt",
            "{'a.txt','" + c.Md5Of("a.txt") + "','1'}\n{'c.bin','older','1'}\n{'dir/b");
  WriteFile(h.storage / "staging/files/dir/b.bin.temp", "garbage from a killed attempt");
  // An older launcher replaced files in place and marked them "-": the local manifest's
  // digest for e.bin no longer says what its bytes are.
  c.Set("e.bin", "eee");
  c.Publish();
  WriteFile(h.storage / "e.bin", "half of an e.bin from an update that never finished");
  WriteFile(h.storage / "updatedllfiles.txt", "{'e.bin','" + c.Md5Of("e.bin") + "','3'}\n");
  WriteFile(h.storage / "tempdllfiles.txt",
            ReadText(h.storage / "tempdllfiles.txt") + "\n{'e.bin','-','1'}\n");
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(server.Count("a.txt"), 0);
  EXPECT_EQ(server.Count("c.bin"), 1);
  EXPECT_EQ(server.Count("dir/b.bin"), 1);
  EXPECT_EQ(server.Count("e.bin"), 1);
  h.ExpectStorageMatches(c);
  EXPECT_EQ(ReadText(h.storage / "c.bin"), "ccc");
  EXPECT_FALSE(h.AnyTempFileLeft());
  EXPECT_FALSE(std::filesystem::exists(h.storage / "staging"));
}

TEST(UpdatePassTest, FilesTheTemporaryListRecordsAreCheckedBeforeTheyAreTrusted) {
  Content c;
  test::FillSample(c);
  c.Publish();
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  // After a power loss the list can outlive the bytes it records: a.txt came back as
  // zeros of its length; dir/b.bin came through.
  WriteFile(h.storage / "staging/files/a.txt", std::string(c.files["a.txt"].size(), '\0'));
  WriteFile(h.storage / "staging/files/dir/b.bin", c.files["dir/b.bin"]);
  WriteFile(h.storage / "tempdllfiles.txt",
            test::TempListLine("a.txt", c.Md5Of("a.txt")) +
                test::TempListLine("dir/b.bin", c.Md5Of("dir/b.bin")));
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  EXPECT_EQ(server.Count("a.txt"), 1);
  EXPECT_EQ(server.Count("dir/b.bin"), 0);
  EXPECT_TRUE(h.host.log().Has(LogLevel::Warning,
                               "recorded as fetched but not on disk, fetched again: a.txt"));
  h.ExpectStorageMatches(c);
}

TEST(UpdatePassTest, TheSwitchIsOneDurableStepOnceEverythingIsStaged) {
  Content c;
  test::FillSample(c);
  c.Publish();
  FaultServer server(c.tree);
  // Records the file operations of the pass.
  struct Recording : platform::testing::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    // The record is in order only with every call on the main thread.
    bool SafeFromAnyThread() const override { return false; }
    std::vector<std::string>* ops = nullptr;
    void MoveFile(std::string_view from, std::string_view to) override {
      ops->push_back("move " + std::string(to.substr(to.rfind('/') + 1)));
      ForwardingFileSystem::MoveFile(from, to);
    }
    void SyncFolder(std::string_view folder) override {
      ops->push_back("sync folder");
      ForwardingFileSystem::SyncFolder(folder);
    }
    void SyncDisk(std::string_view path) override {
      ops->push_back("sync disk");
      ForwardingFileSystem::SyncDisk(path);
    }
    // The fetched manifest is parsed from memory: reading it back would show here.
    std::optional<std::string> ReadFile(std::string_view path) override {
      if (path.ends_with("/dllfiles.txt")) ops->push_back("read dllfiles.txt");
      return ForwardingFileSystem::ReadFile(path);
    }
  };
  std::vector<std::string> ops;
  auto files = std::make_unique<Recording>(platform::HostFileSystem());
  files->ops = &ops;
  platform::testing::TestHostOptions options;
  options.files = std::move(files);
  UpdateHost h(server.Base(), std::move(options));
  ops.clear();
  ASSERT_TRUE(h.RunPass());
  // The version file is written atomically (its folder synced), the manifest replaced in
  // one step but not synced (nothing trusts it before the commit's sync). The files are
  // staged without a sync and the manifest joins them. The backup of the release being
  // replaced begins (its manifest, record and the paths it may replace, each atomically,
  // then the folder's name). One sync of the disk makes everything staged
  // durable; then the journal, the one step that switches releases; then the moves into
  // place and the manifest (nothing to keep on a first install), a sync of the disk, and
  // the records: the backup's target, the version, the journal's removal.
  const std::set<std::string> landed = {"move aot.unity3d", "move hotfix.unity3d",
                                        "move base.unity3d", "move a.txt", "move b.bin"};
  ASSERT_EQ(ops.size(), 31u) << ::testing::PrintToString(ops);
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 3),
            (std::vector<std::string>{"move updatever.txt", "sync folder", "move dllfiles.txt"}));
  EXPECT_EQ(std::set<std::string>(ops.begin() + 3, ops.begin() + 8), landed);
  EXPECT_EQ(
      std::vector<std::string>(ops.begin() + 8, ops.begin() + 19),
      (std::vector<std::string>{"move updatedllfiles.txt", "move updatedllfiles.txt", "sync folder",
                                "move release.txt", "sync folder", "move paths.txt", "sync folder",
                                "sync folder", "sync disk", "move switch.txt", "sync folder"}));
  EXPECT_EQ(std::set<std::string>(ops.begin() + 19, ops.begin() + 24), landed);
  EXPECT_EQ(
      std::vector<std::string>(ops.begin() + 24, ops.end()),
      (std::vector<std::string>{"move updatedllfiles.txt", "sync disk", "move release.txt",
                                "sync folder", "move ver.txt", "sync folder", "sync folder"}));
  EXPECT_TRUE(h.host.log().Has("Write Ver.txt: " + h.storage.string() + "/ver.txt"));
}

TEST(UpdatePassTest, ServerManifestNotFetchedTakesTheFailureOutcome) {
  Content c;
  test::FillSample(c);
  c.Publish();
  FaultServer server(c.tree);
  server.Break("dllfiles.txt", Fault::NotFound);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_TRUE(h.host.log().Has("File not exist : " + h.storage.string() + "/dllfiles.txt"));
  EXPECT_FALSE(platform::FileExists((h.storage / "ver.txt").string()));
  EXPECT_EQ(h.completions, 1);
}

TEST_P(UpdatePassInFlightTest, FullDiskFailsTheAttemptCleanly) {
  Content c;
  test::FillSample(c);
  c.Set("huge.bin", std::string(3 << 20, 'h'));
  c.Publish();
  FaultServer server(c.tree);
  // Storage on a disk with 1 MiB free: the small files fit, the big one does not. The
  // disk does not say how full it is (the space check before the pass cannot hold it), so
  // the writes themselves meet the full disk.
  struct SilentFullDisk : platform::testing::FaultInjectingFileSystem {
    using FaultInjectingFileSystem::FaultInjectingFileSystem;
    std::optional<int64_t> FreeSpace(std::string_view) override { return std::nullopt; }
  };
  platform::testing::TestHostOptions options;
  auto disk = std::make_unique<SilentFullDisk>(platform::HostFileSystem());
  disk->FullDiskAt(1 << 20);
  options.files = std::move(disk);
  UpdateHost h(server.Base(), std::move(options));
  WriteFile(h.storage / "a.txt", "the installed a.txt");
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_EQ(server.Count("huge.bin"), LoadDll::kMaxFileAttempts);
  EXPECT_FALSE(h.host.log().Containing("No space left on device").empty());
  // Nothing of the release is in place: what fitted waits in the staging folder.
  EXPECT_EQ(ReadText(h.storage / "a.txt"), "the installed a.txt");
  EXPECT_FALSE(platform::FileExists((h.storage / "ver.txt").string()));
  EXPECT_EQ(ReadText(h.storage / "staging/files/a.txt"), c.files["a.txt"]);
}

// A disk that says how full it is: a pass that would not fit fetches nothing at all.
TEST(UpdatePassTest, ADiskTooFullForTheUpdateFetchesNothing) {
  Content c;
  test::FillSample(c);
  c.Set("huge.bin", std::string(8 << 20, 'h'));
  c.Publish();
  FaultServer server(c.tree);
  platform::testing::TestHostOptions options;
  auto disk =
      std::make_unique<platform::testing::FaultInjectingFileSystem>(platform::HostFileSystem());
  disk->FullDiskAt(6 << 20);
  options.files = std::move(disk);
  UpdateHost h(server.Base(), std::move(options));
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  for (const auto& [path, bytes] : c.files) EXPECT_EQ(server.Count(path), 0) << path;
  EXPECT_EQ(h.host.log().Containing("not enough free space for the update: ").size(), 1u);
}

// With one file in flight a small file is written and moved into place beside the network
// work: the next file's request goes out while the move still waits. A write that fails
// there fails that attempt only, cleanly, and the next attempt lands the file.
TEST(UpdatePassTest, SmallFilesLandWhileTheNextTransferRunsAndALandingFailureIsRetried) {
  Content c;
  for (const char* name : {"a1.bin", "a2.bin", "a3.bin", "a4.bin"})
    c.Set(name, std::string(4000, name[1]));
  c.Publish();
  FaultServer server(c.tree);
  struct LandingDisk : platform::testing::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    bool SafeFromAnyThread() const override { return true; }
    FaultServer* server = nullptr;
    std::atomic<bool> heldUntilNext{false}, failedOnce{false};
    void MoveFile(std::string_view from, std::string_view to) override {
      if (to.ends_with("/a1.bin")) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server->Count("a2.bin") == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        heldUntilNext = server->Count("a2.bin") > 0;
      }
      ForwardingFileSystem::MoveFile(from, to);
    }
    std::unique_ptr<platform::WritableFile> OpenEmpty(std::string_view path) override {
      if (path.ends_with("/a3.bin.temp") && !failedOnce.exchange(true))
        throw std::runtime_error("No space left on device");
      return ForwardingFileSystem::OpenEmpty(path);
    }
  };
  auto disk = std::make_unique<LandingDisk>(platform::HostFileSystem());
  disk->server = &server;
  LandingDisk& seen = *disk;
  platform::testing::TestHostOptions options;
  options.files = std::move(disk);
  LoadDll::DownloadsInFlight = 1;
  UpdateHost h(server.Base(), std::move(options));
  ASSERT_TRUE(h.RunPass());
  EXPECT_TRUE(seen.heldUntilNext);
  EXPECT_EQ(h.exceptions, 0);
  EXPECT_EQ(server.Count("a3.bin"), 2);
  EXPECT_FALSE(h.host.log().Containing("No space left on device").empty());
  h.ExpectStorageMatches(c);
  EXPECT_FALSE(h.AnyTempFileLeft());
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), ReadText(c.tree / "updatever.txt"));
}

// Two lines naming one small file, one in flight: the second line's worker takes the
// transfer while the first file lands, then waits for it. A landing that fails must still
// get its attempt again rather than wait for that transfer for ever.
TEST(UpdatePassTest, ALandingFailureRetriedWhileTheSameFileWaitsForItEndsThePass) {
  Content c;
  c.Set("d/x.bin", std::string(4000, 'x'));
  c.Publish();
  const std::string line = c.ManifestLine("d/x.bin");
  c.ReplaceManifest(line + "\n{'d/./x.bin'" + line.substr(line.find("','")) + "\n");
  FaultServer server(c.tree);
  struct FailingOnceDisk : platform::testing::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    bool SafeFromAnyThread() const override { return true; }
    std::atomic<bool> failedOnce{false};
    std::unique_ptr<platform::WritableFile> OpenEmpty(std::string_view path) override {
      if (path.ends_with("/x.bin.temp") && !failedOnce.exchange(true))
        throw std::runtime_error("I/O error");
      return ForwardingFileSystem::OpenEmpty(path);
    }
  };
  platform::testing::TestHostOptions options;
  options.files = std::make_unique<FailingOnceDisk>(platform::HostFileSystem());
  const int inFlightBefore = LoadDll::DownloadsInFlight;
  LoadDll::DownloadsInFlight = 1;
  UpdateHost h(server.Base(), std::move(options));
  const bool ended = h.RunPass(20);
  LoadDll::DownloadsInFlight = inFlightBefore;
  ASSERT_TRUE(ended);
  EXPECT_EQ(h.exceptions, 0);
  EXPECT_FALSE(h.host.log().Containing("I/O error").empty());
  EXPECT_EQ(ReadText(h.storage / "d/x.bin"), c.files.at("d/x.bin"));
  EXPECT_FALSE(h.AnyTempFileLeft());
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), ReadText(c.tree / "updatever.txt"));
}

// With two in flight and twice as many workers, the pass is torn down while one worker
// holds a transfer and another waits for one with no file left to take: the holder going
// away must not wake the waiter, whose group is already gone.
TEST(UpdatePassTest, TearingDownAPassWithAWorkerWaitingForATransferWakesNoOne) {
  Content c;
  for (int i = 0; i < 5; ++i) c.Set("c" + std::to_string(i) + ".bin", std::string(3000 + i, 'c'));
  c.Publish();
  testsupport::LoopbackServer server;
  const test::fs::path tree = c.tree;
  // c1 is answered once c0 is staged and c2 once c1 is: they land in manifest order. c3
  // and c4 are held until the end.
  std::atomic<const test::fs::path*> storage{nullptr};
  server.server().Get(
      R"(/StreamingAssets/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.matches[1];
        std::optional<std::string> bytes = platform::ReadFile((tree / path).string());
        if (!bytes) {
          res.status = 404;
          return;
        }
        const auto waitFor = [&](const char* landed) {
          while (!server.Stopping() &&
                 !platform::FileExists((*storage.load() / "staging/files" / landed).string()))
            server.StallFor(std::chrono::milliseconds(5));
        };
        if (path == "c1.bin") waitFor("c0.bin");
        if (path == "c2.bin") waitFor("c1.bin");
        if (path == "c3.bin" || path == "c4.bin") server.StallFor(std::chrono::seconds(60));
        res.set_content(*bytes, "application/octet-stream");
      });
  server.Start();
  const int inFlightBefore = LoadDll::DownloadsInFlight;
  LoadDll::DownloadsInFlight = 2;
  {
    UpdateHost h(server.Base());
    storage = &h.storage;
    h.scene.launcher->StartCoroutine(h.scene.launcher->DownLoadAssets([] {}, [] {}));
    const auto held = [&](const char* path) {
      int n = 0;
      for (const auto& r : server.Requests())
        n += r.path == std::string("/StreamingAssets/") + path;
      return n > 0;
    };
    const std::string md5Of2 = c.Md5Of("c2.bin");
    // c2's line is in the list once c2 landed; by then c4 went to the first worker that
    // asked again, and the other waits for a transfer with nothing left to take.
    ASSERT_TRUE(h.host.StepUntil(
        [&] {
          return held("c3.bin") && held("c4.bin") &&
                 ReadText(h.storage / "tempdllfiles.txt").find(md5Of2) != std::string::npos;
        },
        30));
    h.host.Step(3);
  }  // the engine goes, and the pass with it
  LoadDll::DownloadsInFlight = inFlightBefore;
  server.Stop();
}

// A content host that holds each content file for a moment and counts how many it holds at
// once.
struct SlowHost {
  testsupport::LoopbackServer server;
  std::atomic<int> holding{0}, mostAtOnce{0};
  std::mutex mutex;
  std::vector<std::string> order;  // content paths in the order the requests arrived

  explicit SlowHost(const test::fs::path& tree) {
    server.server().Get(R"(/StreamingAssets/(.*))", [this, tree](const httplib::Request& req,
                                                                 httplib::Response& res) {
      const std::string path = req.matches[1];
      std::optional<std::string> bytes = platform::ReadFile((tree / path).string());
      if (!bytes) {
        res.status = 404;
        return;
      }
      if (path != "updatever.txt" && path != "dllfiles.txt") {
        {
          std::lock_guard lock(mutex);
          order.push_back(path);
        }
        int now = ++holding;
        for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        server.StallFor(std::chrono::milliseconds(100));
        --holding;
      }
      res.set_content(*bytes, "application/octet-stream");
    });
    server.Start();
  }
  ~SlowHost() { server.Stop(); }
};

TEST_P(UpdatePassInFlightTest, FilesStartInManifestOrderAndUpToNAreInFlight) {
  Content c;
  for (int i = 0; i < 24; ++i)
    c.Set("f/" + std::to_string(100 + i) + ".bin", std::string(3000 + i, 'x'));
  c.Publish();
  SlowHost slow(c.tree);
  UpdateHost h(slow.server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  h.ExpectStorageMatches(c);
  // Never more than N at once; with N > 1 several (a busy machine may be late to open the
  // last connection while the first files already completed).
  EXPECT_LE(slow.mostAtOnce, GetParam());
  EXPECT_GE(slow.mostAtOnce, std::min(GetParam(), 4));
  // Requests start in the order of the manifest, each file once. Several connections may
  // reorder their arrival, but a file starts only once all but N-1 of the files before it
  // have completed: none arrives more than N-1 places early.
  std::vector<std::string> manifestOrder;
  std::istringstream manifest(ReadText(c.tree / "dllfiles.txt"));
  for (std::string line; std::getline(manifest, line);)
    manifestOrder.push_back(line.substr(2, line.find("','") - 2));
  ASSERT_EQ(std::multiset<std::string>(slow.order.begin(), slow.order.end()),
            std::multiset<std::string>(manifestOrder.begin(), manifestOrder.end()));
  for (size_t arrived = 0; arrived < slow.order.size(); ++arrived) {
    auto index = std::find(manifestOrder.begin(), manifestOrder.end(), slow.order[arrived]) -
                 manifestOrder.begin();
    EXPECT_LT(index - static_cast<std::ptrdiff_t>(arrived), GetParam()) << slow.order[arrived];
  }
  EXPECT_EQ(h.host.log().Containing(" DownSize : ").size(), manifestOrder.size());
  EXPECT_FALSE(platform::FileExists((h.storage / "tempdllfiles.txt").string()));
}

// Two manifest lines that name one file ("d/x.bin" and "d/./x.bin", or in another letter
// case on storage that does not tell cases apart) are never in flight at once: both would
// write the same temporary file.
TEST_P(UpdatePassInFlightTest, TwoLinesNamingOneFileAreFetchedOneAfterTheOther) {
  Content c;
  test::FillSample(c);
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  c.Set("d/x.bin", big);
  c.Publish();
  const std::string line = c.ManifestLine("d/x.bin");
  std::string manifest = ReadText(c.tree / "dllfiles.txt");
  manifest += "{'d/./x.bin'" + line.substr(line.find("','")) + "\n";
  c.ReplaceManifest(manifest);
  SlowHost slow(c.tree);
  UpdateHost h(slow.server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  EXPECT_EQ(ReadText(h.storage / "d/x.bin"), c.files.at("d/x.bin"));
  EXPECT_FALSE(h.AnyTempFileLeft());
  // Each line fetched once, neither attempt spoilt by the other.
  EXPECT_EQ(std::count(slow.order.begin(), slow.order.end(), "d/x.bin"), 2);
  EXPECT_TRUE(h.host.log().Containing("File Miss").empty());
}

// Killed part way (here: the pass is cut off after some files landed), the temporary list
// holds one line for each file that landed, in the order they landed, and each is staged.
TEST_P(UpdatePassInFlightTest, TheTemporaryListRecordsEveryFileThatLanded) {
  Content c;
  for (int i = 0; i < 30; ++i) c.Set("g/" + std::to_string(i) + ".bin", std::string(2000 + i, 'y'));
  c.Publish();
  SlowHost slow(c.tree);
  UpdateHost h(slow.server.Base());
  h.scene.launcher->StartCoroutine(h.scene.launcher->DownLoadAssets([] {}, [] {}));
  ASSERT_TRUE(
      h.host.StepUntil([&] { return h.host.log().Containing(" DownSize : ").size() >= 10; }, 30));
  // The files landed so far; the next frame writes their lines (files landing in that
  // frame's network phase wait for the frame after).
  std::set<std::string> landed;
  for (const auto& line : h.host.log().Containing(" DownSize : "))
    landed.insert(line.text.substr(5, line.text.find(" DownSize : ") - 5));
  h.host.Step();
  const std::string list = ReadText(h.storage / "tempdllfiles.txt");
  for (const std::string& path : landed)
    EXPECT_NE(list.find("{'" + path + "','" + c.Md5Of(path) + "','1'}\n"), std::string::npos)
        << path;
  // Nothing is replaced in place, so nothing is marked as being replaced.
  EXPECT_EQ(list.find("','-','1'}"), std::string::npos);
  for (const std::string& path : landed) {
    EXPECT_FALSE(std::filesystem::exists(h.storage / path))
        << path << " is in place before the switch";
    EXPECT_EQ(ReadText(h.storage / "staging/files" / path), c.files.at(path));
  }
}

// Storage whose reads of one file wait until the test lets them go.
struct HeldReads : platform::testing::ForwardingFileSystem {
  using ForwardingFileSystem::ForwardingFileSystem;
  std::string held;  // a path ending
  std::atomic<bool> reading{false}, release{false};
  std::optional<std::string> ReadFile(std::string_view path) override {
    if (!held.empty() && path.ends_with(held)) {
      reading = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ForwardingFileSystem::ReadFile(path);
  }
};

// The bundles are read while frames go on, the code bundles decrypted where they lie; the
// accessors still hand out what they always did.
TEST(UpdatePassTest, BundlesAreReadWhileFramesGoOnAndTheCodeBundlesDecryptedInPlace) {
  Content c;
  // Large enough to be read off the main thread.
  const std::string aotPlain = "aot plain bytes", hotfixPlain(2 << 20, 'h');
  c.Set("aot.unity3d", launcher::AESManager::Encrypt(aotPlain));
  c.Set("hotfix.unity3d", launcher::AESManager::Encrypt(hotfixPlain));
  c.Set("xhotfix/base.unity3d", "base bundle bytes");
  c.Set("a.txt", "plain a");
  c.Publish();
  FaultServer server(c.tree);
  platform::testing::TestHostOptions options;
  auto files = std::make_unique<HeldReads>(platform::HostFileSystem());
  HeldReads& reads = *files;
  reads.held = "hotfix.unity3d";
  options.files = std::move(files);
  UpdateHost h(server.Base(), std::move(options));
  h.scene.launcher->StartCoroutine(
      h.scene.launcher->DownLoadAssets([&h] { ++h.completions; }, [&h] { ++h.exceptions; }));
  ASSERT_TRUE(h.host.StepUntil([&] { return reads.reading.load(); }, 30));
  const uint64_t frame = h.host.engine().GetTime().frameCount;
  h.host.Step(5);  // the read of hotfix.unity3d hangs: frames go on all the same
  EXPECT_EQ(h.host.engine().GetTime().frameCount, frame + 5);
  EXPECT_EQ(h.completions, 0);
  reads.release = true;
  ASSERT_TRUE(h.host.StepUntil([&] { return h.completions > 0; }, 30));
  EXPECT_EQ(h.exceptions, 0);

  // In place: the entries hold the plain bytes of the code bundles, the base as stored.
  EXPECT_EQ(LoadDll::AssetDatas().at("aot.unity3d"), aotPlain);
  EXPECT_EQ(LoadDll::AssetDatas().at("hotfix.unity3d"), hotfixPlain);
  EXPECT_EQ(LoadDll::AssetDatas().at("xhotfix/base.unity3d"), "base bundle bytes");
  EXPECT_EQ(LoadDll::GetEncryptAssetData("hotfix.unity3d"), hotfixPlain);
  EXPECT_EQ(LoadDll::GetAssetData("hotfix.unity3d"), c.files.at("hotfix.unity3d"));
  EXPECT_EQ(LoadDll::GetAssetData("aot.unity3d"), c.files.at("aot.unity3d"));
  EXPECT_EQ(LoadDll::GetAssetData("xhotfix/base.unity3d"), "base bundle bytes");
  EXPECT_THROW(LoadDll::GetEncryptAssetData("xhotfix/base.unity3d"), platform::CipherError);
}

// A code bundle that does not decrypt stays as stored, and the game start's error is the
// cipher's, as before.
TEST(UpdatePassTest, ACodeBundleThatDoesNotDecryptStaysAsStored) {
  Content c;
  std::string broken = launcher::AESManager::Encrypt("hotfix");
  broken.back() ^= 0x55;
  c.Set("aot.unity3d", launcher::AESManager::Encrypt("aot"));
  c.Set("hotfix.unity3d", broken);
  c.Set("xhotfix/base.unity3d", "base");
  c.Publish();
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(LoadDll::AssetDatas().at("hotfix.unity3d"), broken);
  EXPECT_EQ(LoadDll::GetAssetData("hotfix.unity3d"), broken);
  EXPECT_THROW(LoadDll::GetEncryptAssetData("hotfix.unity3d"), platform::CipherError);
  EXPECT_EQ(LoadDll::GetEncryptAssetData("aot.unity3d"), "aot");
}

INSTANTIATE_TEST_SUITE_P(InFlight, UpdatePassInFlightTest, ::testing::Values(1, 8),
                         [](const auto& param) { return std::to_string(param.param); });

}  // namespace
}  // namespace hotlaunch::update
