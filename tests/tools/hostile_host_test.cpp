// The hotlaunch binary, run as a user runs it, against a content host that sends garbage,
// never stops or drips, and on a data directory in an odd state. Each launch must reach
// the game (the app package holds it) and leave storage sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/text_files.h"
#include "tools/hotlaunch/publish.h"
#include "update/fault_server.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::ShellQuote;
using update::test::Fault;
using update::test::FaultServer;

void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

struct Launch {
  int exitCode = -1;
  std::string err;
  bool Has(const std::string& part) const { return err.find(part) != std::string::npos; }
};

// The sample game published with its app package, served by a hostile host that also
// answers the version query; the launcher's resources point at it.
struct HostileSite {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  fs::path game = root / "game";
  fs::path content = root / "content";
  fs::path package = root / "package";
  fs::path data = root / "data";
  std::unique_ptr<FaultServer> server;
  std::string version;

  explicit HostileSite(const std::string& packageName = "package") {
    package = root / packageName;
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", game,
             fs::copy_options::recursive);
    version = Publish(true);
    server = std::make_unique<FaultServer>(content, true);
    Write(root / "res/GameVersion.json", R"({"VersionCode":"1.0.0","GameEnvType":1})");
    Write(root / "res/config.json", R"({"center3":")" + server->Base() +
                                        R"(","url":{"phpKey":"hostile-php","reportKey":"r"}})");
  }
  std::string Publish(bool withPackage = false) {
    return tools::Publish({.gameDir = game.string(),
                           .outDir = content.string(),
                           .appPackageDir = withPackage ? package.string() : ""})
        .version;
  }
  // Serves `manifest` under the version line `versionLine`.
  void Serve(const std::string& manifest, const std::string& versionLine) {
    Write(content / "dllfiles.txt", manifest);
    Write(content / "updatever.txt", versionLine + "\n");
  }

  // Runs the host until the game runs (or the host gives up by itself), then stops it.
  Launch Run(double timeoutSeconds = 20) {
    const fs::path errFile = root / "run.err";
    fs::remove(errFile);  // the last launch's lines are not this one's
    testsupport::BackgroundProcess run(ShellQuote(HOTLAUNCH_BINARY) + " run --fps 60 --data " +
                                           ShellQuote(data.string()) + " --package " +
                                           ShellQuote(package.string()) + " --resources " +
                                           ShellQuote((root / "res").string()),
                                       (root / "run.out").string(), errFile.string());
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    Launch launch;
    while (std::chrono::steady_clock::now() < end) {
      launch.err = Read(errFile);
      if (launch.Has("GameMain: the game runs") || launch.Has("\nhotlaunch: ")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    launch.exitCode = run.Stop();
    launch.err = Read(errFile);
    return launch;
  }
};

// A manifest no launch can use takes the failure outcome every time, and the game starts
// from what the app ships: the version is never recorded, so no later launch says
// "No Change" while its files stay old.
TEST(HostileHostTest, UnusableManifestsNeverRecordTheVersion) {
  struct Case {
    const char* name;
    bool garbage;         // random bytes, else NULs
    bool versionNamesIt;  // the version line is the served manifest's MD5
    const char* log;
  };
  const Case cases[] = {
      {"NULs under a version naming them", false, true, "dllfiles.txt holds no readable line"},
      {"garbage of the right length under the published version", true, false,
       "dllfiles.txt is not the manifest of version "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileSite site;
    const size_t length = Read(site.content / "dllfiles.txt").size();
    std::string body(length, '\0');
    if (c.garbage)
      for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>((i * 7919 + 13) % 251);
    site.Serve(body, c.versionNamesIt ? platform::Md5Hex(body) : site.version);
    for (int launch = 1; launch <= 2; ++launch) {
      SCOPED_TRACE(launch);
      Launch run = site.Run();
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(run.Has("GameMain: the game runs: Sample game v1")) << run.err;
      EXPECT_TRUE(run.Has(c.log)) << run.err;
      EXPECT_TRUE(run.Has("[error] 下载异常 已下载0")) << run.err;
      EXPECT_FALSE(run.Has("Update : Dll No Change !")) << run.err;
      EXPECT_FALSE(fs::exists(site.data / "ver.txt"));
    }
  }
}

// Entries naming the settings database or the version file are skipped with a warning:
// the next launch still opens its settings.
TEST(HostileHostTest, EntriesNamingTheLaunchersFilesLeaveThemAlone) {
  HostileSite site;
  std::string manifest = Read(site.content / "dllfiles.txt");
  for (const char* path : {"settings.sqlite", "ver.txt"}) {
    const std::string bytes = std::string("not what the launcher keeps in ") + path;
    Write(site.content / path, bytes);
    manifest += "{'" + std::string(path) + "','" + platform::Md5Hex(bytes) + "','" +
                std::to_string(bytes.size()) + "'}\n";
  }
  site.Serve(manifest, platform::Md5Hex(manifest));
  Launch first = site.Run();
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(
      first.Has("[warning] manifest entry settings.sqlite skipped: the launcher keeps a "
                "file of this name in its storage"))
      << first.err;
  EXPECT_TRUE(first.Has("[warning] manifest entry ver.txt skipped: ")) << first.err;
  EXPECT_EQ(Read(site.data / "ver.txt"), platform::Md5Hex(manifest) + "\n");
  EXPECT_EQ(Read(site.data / "settings.sqlite").rfind("SQLite format 3", 0), 0u);
  Launch second = site.Run();
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(second.Has("GameMain: the game runs")) << second.err;
  EXPECT_TRUE(second.Has("Update : Dll No Change !")) << second.err;
}

// A link in the data directory is never written through; the rest of the launch goes on.
TEST(HostileHostTest, LinkInTheDataDirectoryIsNotFollowed) {
  HostileSite site;
  Write(site.game / "content/evil/x.txt", "x");
  site.Publish();
  const fs::path outside = site.root / "outside";
  fs::create_directories(outside);
  fs::create_directories(site.data);
  fs::create_symlink(outside, site.data / "evil");
  Launch run = site.Run();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.Has("GameMain: the game runs")) << run.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(
      run.Has((site.data / "evil").string() + " is a symbolic link; nothing is written through it"))
      << run.err;
  EXPECT_FALSE(fs::exists(site.data / "ver.txt"));
}

// A version file that never ends stops at its cap; the launch goes on without an update.
TEST(HostileHostTest, EndlessVersionFileStopsAtItsCap) {
  HostileSite site;
  site.server->Break("updatever.txt", Fault::Endless);
  Launch run = site.Run();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.Has("[warning] updatever.txt: the body is larger than 4194304 bytes")) << run.err;
  EXPECT_TRUE(run.Has("Update : Dll No Change !")) << run.err;
  EXPECT_TRUE(run.Has("GameMain: the game runs")) << run.err;
  EXPECT_LT(site.server->FaultBytesSent(), 64u << 20);
}

// One byte every 0.7 s: the version file's deadline ends it, and the game starts.
TEST(HostileHostTest, DrippingVersionFileEndsByItsDeadline) {
  HostileSite site;
  site.server->Break("updatever.txt", Fault::Drip);
  auto started = std::chrono::steady_clock::now();
  Launch run = site.Run(90);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The deadline and the speed floor both end a drip at 30 s; on a loaded machine either
  // may be first.
  EXPECT_TRUE(run.Has("[warning] updatever.txt: Operation timed out after 30") ||
              run.Has("[warning] updatever.txt: Operation too slow"))
      << run.err;
  EXPECT_TRUE(run.Has("GameMain: the game runs")) << run.err;
  std::printf("a dripping version file held the launch for %.1f s\n", seconds);
}

// A data directory and an app package whose paths hold "#" and "%41": the bundles are
// read from both.
TEST(HostileHostTest, StoragePathsWithAddressCharactersWork) {
  HostileSite site("pkg#2%41");
  site.data = site.root / "data#1%41";
  Write(site.game / "hotfix/YConfig.lua", "GameConfig = { title = 'Sample game', version = 2 }\n");
  site.Publish();  // version 2 on the server: hotfix.unity3d lands in storage
  Launch run = site.Run();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.Has("[info] File hotfix.unity3d DownSize")) << run.err;
  EXPECT_TRUE(run.Has("GameMain: the game runs: Sample game v2")) << run.err;
  EXPECT_FALSE(run.Has("[error]")) << run.err;
}

// A local manifest that cannot be read (a folder in its place) takes the failure outcome;
// the launch goes on to the game.
TEST(HostileHostTest, UnreadableLocalManifestDoesNotHangTheLaunch) {
  HostileSite site;
  fs::create_directories(site.data / "updatedllfiles.txt");
  Launch run = site.Run();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.Has("[error] local manifest unreadable: ")) << run.err;
  EXPECT_TRUE(run.Has("[error] 下载异常")) << run.err;
  EXPECT_TRUE(run.Has("GameMain: the game runs")) << run.err;
  EXPECT_FALSE(run.Has("an error ends the task step")) << run.err;
}

}  // namespace
}  // namespace hotlaunch
