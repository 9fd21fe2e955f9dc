// Signed releases through the hotlaunch binary: keygen, publish --sign-key, a static host
// (nginx), and launches of a build whose configuration trusts the key, against honest and
// tampered trees, replays, an expired statement and a bundle edited in storage.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

constexpr const char* kKeys = R"("url":{"phpKey":"sig-php-19ab","reportKey":"sig-report-5c2e"})";

// Every file of a directory with the MD5 of its bytes; in storage, not the settings nor the
// copy of the host's version file that each launch fetches anew.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).generic_string();
    if (e.is_regular_file() && rel.rfind("settings.sqlite", 0) != 0 && rel != "updatever.txt")
      files[rel] = platform::Md5Hex(Read(e.path()));
  }
  return files;
}

// The one-line form of a public key file, as the configuration holds it.
std::string KeyLine(const fs::path& pem) {
  std::string line;
  std::istringstream in(Read(pem));
  for (std::string part; std::getline(in, part);)
    if (part.rfind("-----", 0) != 0) line += part;
  return line;
}

// Replaces the first `from` in `file` by `to`.
void Edit(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = Read(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << file;
  text.replace(at, from.size(), to);
  Write(file, text);
}

struct Deployment {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  std::unique_ptr<testsupport::Nginx> nginx;
  std::unique_ptr<testsupport::BackgroundProcess> serve;
  std::string base;  // the version server

  Deployment() {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
    Write(root / "keys.json", std::string("{") + kKeys + "}");
    for (const char* keys : {"keys", "other"}) {
      auto made = RunCommand(binary + " keygen --out " + ShellQuote((root / keys).string()));
      EXPECT_EQ(made.exitCode, 0) << made.err;
    }
    nginx = std::make_unique<testsupport::Nginx>(root / "content");
    Write(root / "version.json", R"({"resUrl":")" + nginx->Base() + R"("})");
    serve = std::make_unique<testsupport::BackgroundProcess>(
        binary + " serve --quiet --port 0 --port-file " + ShellQuote((root / "port").string()) +
            " --config " + ShellQuote((root / "keys.json").string()) + " --version-file " +
            ShellQuote((root / "version.json").string()) + " --db " +
            ShellQuote((root / "telemetry.sqlite").string()),
        (root / "serve.out").string(), (root / "serve.err").string());
    std::string port = testsupport::WaitForFile((root / "port").string(), 30);
    EXPECT_FALSE(port.empty()) << Read(root / "serve.err");
    if (!port.empty()) port.pop_back();
    base = "http://127.0.0.1:" + port + "/";
    Write(root / "res/GameVersion.json",
          R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1,"ProductID":"sample"})");
    Write(root / "native.txt", "");
    Trust({"keys"});
  }
  std::string PrivateKey(const std::string& keys = "keys") const {
    return ShellQuote((root / keys / "release-private.pem").string());
  }
  // The game's code module YConfig says which version it is. A signed release is for the
  // game "sample" unless `extra` names another.
  testsupport::ProcessResult Publish(int gameVersion, const std::string& extra,
                                     const std::string& tree = "content") {
    Write(root / "game/hotfix/YConfig.lua", "GameConfig = { title = 'Sample game', version = " +
                                                std::to_string(gameVersion) + " }\n");
    const bool forSample = extra.find("--sign-key") != std::string::npos &&
                           extra.find("--product") == std::string::npos;
    return RunCommand(binary + " publish --quiet --game " + ShellQuote((root / "game").string()) +
                      " --out " + ShellQuote((root / tree).string()) + " " + extra +
                      (forSample ? " --product sample" : ""));
  }
  testsupport::ProcessResult PublishSigned(int gameVersion, const std::string& extra = "") {
    return Publish(gameVersion, "--sign-key " + PrivateKey() + " " + extra);
  }
  // The build's configuration trusts the public keys of these key directories (none: an
  // unsigned build).
  void Trust(const std::vector<std::string>& keyDirs) {
    std::string keys;
    for (const std::string& d : keyDirs)
      keys += (keys.empty() ? "\"" : ",\"") + KeyLine(root / d / "release-public.pem") + "\"";
    Write(root / "res/config.json",
          R"({"game_code":"sig","center3":")" + base + R"(","reportURL":")" + base +
              R"(report","rollbackAfterFailedStarts":0,)" + kKeys +
              (keyDirs.empty() ? "" : ",\"releaseKeys\":[" + keys + "]") + "}");
  }
  testsupport::ProcessResult Launch(const std::string& extra = "") {
    return RunCommand(binary + " run --fps 60 --frames 150 --data " +
                      ShellQuote((root / "data").string()) + " --package " +
                      ShellQuote((root / "package").string()) + " --resources " +
                      ShellQuote((root / "res").string()) + " --native-script " +
                      ShellQuote((root / "native.txt").string()) + " " + extra);
  }
  std::string Version() const {
    std::string v = Read(root / "content/updatever.txt");
    return v.substr(0, v.find('\n'));
  }
};

std::string Runs(int gameVersion) {
  return "GameMain: the game runs: Sample game v" + std::to_string(gameVersion);
}

// How many lines of `log` are errors.
int ErrorLines(const std::string& log) {
  int n = 0;
  for (size_t at = log.find("[error]"); at != std::string::npos; at = log.find("[error]", at + 1))
    ++n;
  return n;
}

TEST(SignedReleaseTest, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverReplacesOne) {
  platform::testing::TempDir dir;
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  const fs::path keys = dir.path() / "new/keys";
  auto made = RunCommand(binary + " keygen --out " + ShellQuote(keys.string()));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  struct stat info {};
  ASSERT_EQ(::stat((keys / "release-private.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(keys / "release-private.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(Read(keys / "release-public.pem").rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_NE(made.out.find("\"releaseKeys\": [\"" + KeyLine(keys / "release-public.pem") + "\"]"),
            std::string::npos)
      << made.out;

  const std::string before = Read(keys / "release-private.pem");
  auto again = RunCommand(binary + " keygen --out " + ShellQuote(keys.string()));
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_EQ(Read(keys / "release-private.pem"), before);
}

TEST(SignedReleaseTest, PublishWritesTheStatementWithAGrowingSerialAndRefusesBadKeys) {
  Deployment d;
  auto first = d.PublishSigned(1, "--expires-in 30");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("signed release statement: serial 1"), std::string::npos) << first.out;
  const std::string statement = Read(d.root / "content/updaterelease.json");
  EXPECT_NE(statement.find("\\\"version\\\":\\\"" + d.Version() + "\\\""), std::string::npos);
  EXPECT_NE(statement.find("\\\"expires\\\":"), std::string::npos);
  for (const char* listed : {"aot.unity3d", "hotfix.unity3d", "xhotfix/base.unity3d",
                             "data/levels.json", "dllfiles.txt_"})
    EXPECT_NE(statement.find(listed), std::string::npos) << listed;
  EXPECT_NE(statement.find(platform::Sha256Hex(Read(d.root / "content/dllfiles.txt"))),
            std::string::npos);

  // Re-signing the same manifest keeps the serial; a new manifest takes the next one.
  auto same = d.PublishSigned(1);
  EXPECT_NE(same.out.find("serial 1,"), std::string::npos) << same.out;
  auto next = d.PublishSigned(2);
  EXPECT_NE(next.out.find("serial 2,"), std::string::npos) << next.out;

  struct Case {
    const char* name;
    std::string extra;
    const char* says;
  };
  Write(d.root / "garbage.pem", "not a key\n");
  const Case refused[] = {
      {"a file that is no key", "--sign-key " + ShellQuote((d.root / "garbage.pem").string()),
       "not an Ed25519 private key"},
      {"the public key", "--sign-key " + ShellQuote((d.root / "keys/release-public.pem").string()),
       "not an Ed25519 private key"},
      {"an expiry without a key", "--expires-in 3", "needs a signed release"},
  };
  const auto tree = Files(d.root / "content");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = d.Publish(3, c.extra);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Files(d.root / "content"), tree) << "nothing published";
  }
  // A statement the tree holds but cannot be read would restart the serials: refused.
  Write(d.root / "content/updaterelease.json", "{garbled");
  const auto garbledTree = Files(d.root / "content");
  auto garbled = d.PublishSigned(3);
  EXPECT_EQ(garbled.exitCode, 2);
  EXPECT_NE(garbled.err.find("its serial is needed"), std::string::npos) << garbled.err;
  EXPECT_EQ(Files(d.root / "content"), garbledTree) << "no file replaced";
}

// One damaged byte in the code bundle of a new signed release (same size, manifest
// untouched) while its metadata bundle comes through: the pass fails, and release 1 still
// starts, online and offline, with no refusal of its own bundles. Once the host serves the
// right bytes, only that file is fetched.
TEST(SignedReleaseTest, ADamagedFileOfANewReleaseLeavesTheOldOneStartingOnlineAndOffline) {
  Deployment d;
  fs::create_directories(d.root / "package");  // the app ships no content
  ASSERT_EQ(d.PublishSigned(1).exitCode, 0);
  auto installed = d.Launch();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  ASSERT_NE(installed.err.find(Runs(1)), std::string::npos) << installed.err;

  // Release 2 changes the metadata bundle too; it lands, the code bundle does not.
  Write(d.root / "game/aot/Extra.meta", "HLMETA 1\nmodule Extra\ntype System.Int64\n");
  ASSERT_EQ(d.PublishSigned(2).exitCode, 0);
  const fs::path hotfix = d.root / "content/hotfix.unity3d";
  const std::string good = Read(hotfix);
  std::string damaged = good;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  Write(hotfix, damaged);

  // Offline, the version server cannot be reached.
  const std::string online = Read(d.root / "res/config.json");
  const std::string offline = [&] {
    std::string text = online;
    text.replace(text.find(d.base), d.base.size(), "http://127.0.0.1:9/");
    return text;
  }();
  for (const std::string* config : {&online, &offline, &online}) {
    SCOPED_TRACE(config == &online ? "online" : "offline");
    Write(d.root / "res/config.json", *config);
    auto run = d.Launch();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find(Runs(1)), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("is not run"), std::string::npos) << run.err;
    if (config == &online) {
      EXPECT_NE(run.err.find("digest mismatch for"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("下载异常"), std::string::npos) << run.err;
    }
  }
  Write(hotfix, good);
  auto fixed = d.Launch();
  EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
  EXPECT_NE(fixed.err.find(Runs(2)), std::string::npos) << fixed.err;
  EXPECT_EQ(ErrorLines(fixed.err), 0) << fixed.err;
  // Only the file that never came through: the rest was staged by the first pass.
  size_t fetched = 0;
  for (size_t at = fixed.err.find(" DownSize : "); at != std::string::npos;
       at = fixed.err.find(" DownSize : ", at + 1))
    ++fetched;
  EXPECT_EQ(fetched, 1u) << fixed.err;
  EXPECT_NE(fixed.err.find("File hotfix.unity3d DownSize"), std::string::npos) << fixed.err;
}

TEST(SignedReleaseTest, ASignedReleaseInstallsAndATreeChangedAfterSigningLeavesTheOldFiles) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  ASSERT_EQ(d.PublishSigned(2).exitCode, 0);
  auto installed = d.Launch();
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_NE(installed.err.find("signed releases only; trusted keys: "), std::string::npos);
  EXPECT_NE(
      installed.err.find("release statement of version " + d.Version() + " accepted: serial 2"),
      std::string::npos)
      << installed.err;
  EXPECT_NE(installed.err.find("File hotfix.unity3d DownSize"), std::string::npos);
  EXPECT_NE(installed.err.find(Runs(2)), std::string::npos) << installed.err;
  EXPECT_EQ(ErrorLines(installed.err), 0) << installed.err;
  EXPECT_EQ(Read(d.root / "data/localrelease.json"), Read(d.root / "content/updaterelease.json"));

  ASSERT_EQ(d.PublishSigned(3).exitCode, 0);
  const fs::path honest = d.root / "honest";
  fs::copy(d.root / "content", honest, fs::copy_options::recursive);
  const auto stored = Files(d.root / "data");

  // What a host that rewrites the tree does: new bytes, a manifest and version files that
  // agree with them. Only the statement it cannot make.
  auto forgeVersion = [&] {
    const std::string manifest = Read(d.root / "content/dllfiles.txt");
    Write(d.root / "content/updatever.txt", platform::Md5Hex(manifest) + "\n");
  };
  auto replaceFile = [&](const std::string& path, const std::string& bytes) {
    const std::string old = Read(d.root / "content" / path);
    Edit(d.root / "content/dllfiles.txt",
         "{'" + path + "','" + platform::Md5Hex(old) + "','" + std::to_string(old.size()) + "'}",
         "{'" + path + "','" + platform::Md5Hex(bytes) + "','" + std::to_string(bytes.size()) +
             "'}");
    Write(d.root / "content" / path, bytes);
    forgeVersion();
  };
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* says;
  };
  const Case cases[] = {
      {"the manifest",
       [&] {
         Write(d.root / "content/extra.lua", "os.execute('boom')\n");
         std::ofstream(d.root / "content/dllfiles.txt", std::ios::app)
             << "{'extra.lua','" << platform::Md5Hex("os.execute('boom')\n") << "','19'}\n";
         forgeVersion();
       },
       "release check failed: updaterelease.json: it is for version"},
      {"one file", [&] { replaceFile("data/levels.json", "{\"levels\":[\"evil\"]}\n"); },
       "release check failed: updaterelease.json: it is for version"},
      {"one bundle", [&] { replaceFile("hotfix.unity3d", Read(d.root / "content/aot.unity3d")); },
       "release check failed: updaterelease.json: it is for version"},
      {"the statement",
       [&] { Edit(d.root / "content/updaterelease.json", "\\\"serial\\\":3", "\\\"serial\\\":9"); },
       "release check failed: updaterelease.json: no valid signature by a key this build trusts"},
      {"a statement by another key",
       [&] {
         auto forged = d.Publish(3, "--sign-key " + d.PrivateKey("other"));
         ASSERT_EQ(forged.exitCode, 0) << forged.err;
       },
       "release check failed: updaterelease.json: no valid signature by a key this build trusts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d.root / "content");
    fs::copy(honest, d.root / "content", fs::copy_options::recursive);
    c.tamper();
    auto run = d.Launch();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[error] 下载异常"), std::string::npos) << "the failure outcome";
    EXPECT_EQ(ErrorLines(run.err), 2) << "the check's line and the failure outcome's\n" << run.err;
    EXPECT_EQ(run.err.find("DownSize"), std::string::npos) << "nothing fetched";
    EXPECT_EQ(Files(d.root / "data"), stored) << "the old files stay";
    EXPECT_NE(run.err.find(Runs(2)), std::string::npos) << "the content it has still starts";
  }
}

TEST(SignedReleaseTest, AnOlderReleaseReplayedAfterANewerOneAndAnExpiredOneAreRefused) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  ASSERT_EQ(d.PublishSigned(2).exitCode, 0);
  const fs::path second = d.root / "second";
  fs::copy(d.root / "content", second, fs::copy_options::recursive);
  ASSERT_EQ(d.PublishSigned(3).exitCode, 0);
  const fs::path studio = d.root / "studio";  // the publisher's own tree
  fs::copy(d.root / "content", studio, fs::copy_options::recursive);
  auto third = d.Launch();
  ASSERT_NE(third.err.find(Runs(3)), std::string::npos) << third.err;

  // The host serves release 2 again, whole and genuinely signed.
  fs::remove_all(d.root / "content");
  fs::copy(second, d.root / "content", fs::copy_options::recursive);
  const auto stored = Files(d.root / "data");
  auto replayed = d.Launch();
  EXPECT_NE(replayed.err.find("release check failed: updaterelease.json: its serial 2 is lower "
                              "than 3, the highest this device has accepted"),
            std::string::npos)
      << replayed.err;
  EXPECT_EQ(replayed.err.find("DownSize"), std::string::npos);
  EXPECT_EQ(Files(d.root / "data"), stored);
  EXPECT_NE(replayed.err.find(Runs(3)), std::string::npos) << replayed.err;

  // A release that expires two seconds after it was signed, taken later.
  fs::remove_all(d.root / "content");
  fs::copy(studio, d.root / "content", fs::copy_options::recursive);
  ASSERT_EQ(d.PublishSigned(4, "--expires-in 0.000023").exitCode, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  auto expired = d.Launch();
  EXPECT_NE(expired.err.find("release check failed: updaterelease.json: it expired at "),
            std::string::npos)
      << expired.err;
  EXPECT_EQ(Files(d.root / "data"), stored);
  EXPECT_NE(expired.err.find(Runs(3)), std::string::npos);

  // Renewed with a later expiry (the same manifest keeps its serial), it installs.
  auto renewed = d.PublishSigned(4, "--expires-in 7");
  EXPECT_NE(renewed.out.find("serial 4,"), std::string::npos) << renewed.out;
  auto fourth = d.Launch();
  EXPECT_NE(fourth.err.find(Runs(4)), std::string::npos) << fourth.err;
  EXPECT_EQ(ErrorLines(fourth.err), 0) << fourth.err;
}

// One key signs the trees of two games and a beta tree of this one: a release of another
// tree is refused before its (higher) serial is recorded, so the device still takes its own
// tree's next release.
TEST(SignedReleaseTest, AReleaseOfAnotherGameOrTreeIsRefusedAndItsSerialNotRecorded) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  ASSERT_EQ(d.PublishSigned(2).exitCode, 0);
  ASSERT_NE(d.Launch().err.find(Runs(2)), std::string::npos);
  const fs::path own = d.root / "own";
  fs::copy(d.root / "content", own, fs::copy_options::recursive);
  struct Tree {
    const char* name;
    std::string options;
    const char* says;
  };
  const Tree others[] = {
      {"other-game", "--product other",
       "release check failed: updaterelease.json: it is for the game \"other\", and this build "
       "is \"sample\" (the ProductID of its build record): a release of another tree"},
      {"beta", "--agent beta",
       "release check failed: updaterelease.json: it is for the builds of agent \"beta\", and "
       "this build is for \"test\" (the AgentName of its build record): a release of another "
       "tree"},
  };
  for (const Tree& t : others) {
    SCOPED_TRACE(t.name);
    for (int v = 10; v < 15; ++v)  // serial 5, above this device's 2
      ASSERT_EQ(d.Publish(v, "--sign-key " + d.PrivateKey() + " " + t.options, t.name).exitCode, 0);
    fs::remove_all(d.root / "content");
    fs::copy(d.root / t.name, d.root / "content", fs::copy_options::recursive);
    const auto stored = Files(d.root / "data");
    auto run = d.Launch();
    EXPECT_NE(run.err.find(t.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DownSize"), std::string::npos) << "nothing fetched";
    EXPECT_EQ(Files(d.root / "data"), stored);
    EXPECT_NE(run.err.find(Runs(2)), std::string::npos) << run.err;
  }
  // The own tree's next release: serial 3, taken.
  fs::remove_all(d.root / "content");
  fs::copy(own, d.root / "content", fs::copy_options::recursive);
  ASSERT_EQ(d.PublishSigned(3).exitCode, 0);
  auto third = d.Launch();
  EXPECT_NE(third.err.find("release statement of version " + d.Version() + " accepted: serial 3"),
            std::string::npos)
      << third.err;
  EXPECT_NE(third.err.find(Runs(3)), std::string::npos) << third.err;
  EXPECT_EQ(ErrorLines(third.err), 0) << third.err;

  // publish keeps what a tree is for, and refuses to sign another game's release into it.
  auto kept = d.PublishSigned(4);
  EXPECT_NE(kept.out.find("serial 4, for sample, key"), std::string::npos) << kept.out;
  auto mixed = d.Publish(5, "--sign-key " + d.PrivateKey() + " --product other");
  EXPECT_EQ(mixed.exitCode, 2);
  EXPECT_NE(mixed.err.find("holds releases of the game \"sample\", not \"other\""),
            std::string::npos)
      << mixed.err;
  auto unnamed = RunCommand(
      d.binary + " publish --quiet --game " + ShellQuote((d.root / "game").string()) + " --out " +
      ShellQuote((d.root / "fresh").string()) + " --sign-key " + d.PrivateKey());
  EXPECT_EQ(unnamed.exitCode, 2);
  EXPECT_NE(unnamed.err.find("a signed release names the game it is for: give --product"),
            std::string::npos)
      << unnamed.err;
  EXPECT_FALSE(fs::exists(d.root / "fresh/updatever.txt"));
}

// An empty key list would read as "unsigned" and turn every check off: the configuration is
// refused instead, and nothing is updated.
TEST(SignedReleaseTest, AnEmptyListOfReleaseKeysIsAnErrorNotAnUnsignedBuild) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  ASSERT_EQ(d.Publish(2, "--unsigned").exitCode, 0);  // content a signed build refuses
  Edit(d.root / "res/config.json", R"("releaseKeys":[")", R"("releaseKeys":[],"unused":[")");
  auto run = d.Launch();
  EXPECT_NE(run.err.find("[warning] config: member \"releaseKeys\" is an empty list: name the "
                         "public keys of signed releases, or leave the member out for unsigned "
                         "ones"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("DownSize"), std::string::npos) << "nothing fetched\n" << run.err;
  EXPECT_EQ(run.err.find(Runs(2)), std::string::npos) << run.err;
}

TEST(SignedReleaseTest, ABundleEditedInStorageAfterAVerifiedUpdateIsNotRun) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  ASSERT_EQ(d.PublishSigned(2).exitCode, 0);
  ASSERT_NE(d.Launch().err.find(Runs(2)), std::string::npos);

  // The app package's older bundle in its place: genuine, but not what the recorded release
  // signed.
  std::string bundle = Read(d.root / "data/hotfix.unity3d");
  Write(d.root / "data/hotfix.unity3d", Read(d.root / "package/hotfix.unity3d"));
  auto edited = d.Launch();
  EXPECT_EQ(edited.exitCode, 3) << "the game does not start\n" << edited.err;
  EXPECT_NE(edited.err.find("Update : Dll No Change !"), std::string::npos);
  EXPECT_NE(edited.err.find("release check failed: hotfix.unity3d in storage is not run: its "
                            "SHA-256 is "),
            std::string::npos)
      << edited.err;
  EXPECT_NE(edited.err.find("bundle \"hotfix.unity3d\" is not run: it does not match the signed "
                            "release"),
            std::string::npos)
      << edited.err;
  EXPECT_EQ(edited.err.find("Assembly load dll"), std::string::npos) << "no module loaded";

  // The recorded statement itself edited in storage: nothing it vouches for runs.
  Write(d.root / "data/hotfix.unity3d", bundle);
  Edit(d.root / "data/localrelease.json", "\\\"serial\\\":2", "\\\"serial\\\":7");
  auto statementEdited = d.Launch();
  EXPECT_EQ(statementEdited.exitCode, 3) << statementEdited.err;
  EXPECT_NE(statementEdited.err.find("release check failed: hotfix.unity3d in storage is not run: "
                                     "the recorded release statement: no valid signature"),
            std::string::npos)
      << statementEdited.err;

  // The same storage under a build without keys runs as it always did.
  d.Trust({});
  auto unsignedBuild = d.Launch();
  EXPECT_EQ(unsignedBuild.exitCode, 0) << unsignedBuild.err;
  EXPECT_NE(unsignedBuild.err.find(Runs(2)), std::string::npos);
}

TEST(SignedReleaseTest, UnsignedBuildTakesASignedTreeAsTodayAndASignedBuildRefusesAnUnsignedOne) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  ASSERT_EQ(d.PublishSigned(2).exitCode, 0);
  d.Trust({});
  auto plain = d.Launch();
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_NE(plain.err.find(Runs(2)), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("release check"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("release statement"), std::string::npos) << plain.err;
  EXPECT_EQ(ErrorLines(plain.err), 0) << plain.err;
  EXPECT_EQ(d.nginx->RequestsByPath()["/StreamingAssets/updaterelease.json"], 0);

  // Unsigned content on the host, a build that takes only signed releases.
  fs::remove_all(d.root / "content");
  fs::remove_all(d.root / "data");
  ASSERT_EQ(d.Publish(1, "").exitCode, 0);
  ASSERT_EQ(d.Publish(3, "").exitCode, 0);
  d.Trust({"keys"});
  auto refused = d.Launch();
  EXPECT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_NE(refused.err.find("release check failed: updaterelease.json: the content host serves "
                             "none (HTTP 404): the content is not signed, and this build takes "
                             "only signed releases; nothing is updated"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("DownSize"), std::string::npos);
  EXPECT_FALSE(fs::exists(d.root / "data/ver.txt"));
  EXPECT_NE(refused.err.find(Runs(1)), std::string::npos) << "the app package's content starts";
}

TEST(SignedReleaseTest, ABuildMayTrustTwoKeysAndAReleaseMayCarryTwoSignatures) {
  Deployment d;
  ASSERT_EQ(
      d.PublishSigned(1, "--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  // Signed with the new key alone: a build that trusts both takes it.
  ASSERT_EQ(d.Publish(2, "--sign-key " + d.PrivateKey("other")).exitCode, 0);
  d.Trust({"keys", "other"});
  auto both = d.Launch();
  EXPECT_NE(both.err.find(Runs(2)), std::string::npos) << both.err;
  // Signed with both: builds that trust only the old key or only the new one take it.
  for (const char* trusted : {"keys", "other"}) {
    SCOPED_TRACE(trusted);
    static int version = 2;
    ++version;
    ASSERT_EQ(
        d.Publish(version, "--sign-key " + d.PrivateKey() + " --sign-key " + d.PrivateKey("other"))
            .exitCode,
        0);
    d.Trust({trusted});
    auto run = d.Launch();
    EXPECT_NE(run.err.find(Runs(version)), std::string::npos) << run.err;
    EXPECT_EQ(ErrorLines(run.err), 0) << run.err;
  }
}

TEST(SignedReleaseTest, TheWebShellTakesOnlyTheSignedListAndBundles) {
  Deployment d;
  fs::create_directories(d.root / "package");  // a web build ships none
  ASSERT_EQ(d.PublishSigned(1).exitCode, 0);
  auto signedRun = d.Launch("--web");
  EXPECT_EQ(signedRun.exitCode, 0) << signedRun.err;
  EXPECT_NE(signedRun.err.find("release statement of version " + d.Version() + " accepted"),
            std::string::npos)
      << signedRun.err;
  EXPECT_NE(signedRun.err.find(Runs(1)), std::string::npos) << signedRun.err;
  EXPECT_EQ(ErrorLines(signedRun.err), 0) << signedRun.err;

  // A host that swaps the hotfix bundle and the list naming it, and signs with its own key.
  const std::string version = d.Version();
  ASSERT_EQ(d.Publish(1, "--sign-key " + d.PrivateKey("other")).exitCode, 0);
  auto forged = d.Launch("--web");
  EXPECT_NE(forged.exitCode, 0);
  EXPECT_NE(forged.err.find("release check failed: updaterelease.json: no valid signature"),
            std::string::npos)
      << forged.err;
  EXPECT_EQ(forged.err.find("Assembly load dll"), std::string::npos) << forged.err;

  // Honestly signed again, then the web copy of one bundle replaced on the host together
  // with the list that names it: the list is no longer the signed one.
  ASSERT_EQ(d.PublishSigned(1).exitCode, 0);
  const fs::path list = d.root / "content" / ("dllfiles.txt_" + version);
  const std::string aot = Read(d.root / "content/aot.unity3d");
  Edit(list, "{hotfix.unity3d,", "{hotfix.unity3d," + platform::Md5Hex(aot) + ",");
  auto swapped = d.Launch("--web");
  EXPECT_NE(swapped.exitCode, 0);
  EXPECT_NE(swapped.err.find("release check failed: dllfiles.txt_" + version +
                             " is not the signed file list: it has "),
            std::string::npos)
      << swapped.err;
}

}  // namespace
}  // namespace hotlaunch
