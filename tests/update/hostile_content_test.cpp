// The update pass against a content host that sends garbage, never stops or drips, and
// against storage in an odd state.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "hotlaunch/platform/http.h"
#include "support/nginx.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

namespace fs = std::filesystem;
using launcher::LoadDll;
using platform::LogLevel;
using test::Content;
using test::Fault;
using test::FaultServer;
using test::ReadText;
using test::UpdateHost;
using test::WriteFile;

bool Exists(const fs::path& p) {
  return platform::FileExists(p.string());
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A manifest no pass can use must never record the version: the next launch would say
// "No Change" while the changed files stay old for good.
TEST(HostileContentTest, UnusableManifestsTakeTheFailureOutcome) {
  Content other;
  other.Set("other.bin", "from another publish");
  other.Publish();
  const std::string otherManifest = ReadText(other.tree / "dllfiles.txt");

  struct Case {
    const char* name;
    // The served manifest, from the published one.
    std::function<std::string(const std::string&)> body;
    // The served version line: empty names the served manifest by its MD5, "published"
    // keeps the published one, anything else is served as it is.
    std::string version;
    bool usable;
    std::string log;
  };
  const Case cases[] = {
      {"garbage of the right length", [](const std::string& m) { return RandomBytes(m.size(), 7); },
       "", false, "dllfiles.txt holds no readable line in its "},
      {"only NULs", [](const std::string& m) { return std::string(m.size(), '\0'); }, "", false,
       "dllfiles.txt holds no readable line in its "},
      {"only line breaks", [](const std::string&) { return std::string("\r\n\n\r\n"); }, "", false,
       "dllfiles.txt holds no readable line in its 5 bytes"},
      {"garbage under a version of another kind",
       [](const std::string& m) { return std::string(m.size(), '\0'); }, "release-7", false,
       "dllfiles.txt holds no readable line in its "},
      {"one byte garbled on the way",
       [](const std::string& m) {
         std::string b = m;
         b[b.find("','") + 5] ^= 0x01;  // inside a digest: still a readable line
         return b;
       },
       "published", false, "dllfiles.txt is not the manifest of version "},
      {"the manifest of another publish", [&](const std::string&) { return otherManifest; },
       "published", false, "dllfiles.txt is not the manifest of version "},
      {"more lines than a manifest may have",
       [](const std::string& m) {
         std::string b = m;
         for (size_t i = 0; i < UpdatePass::kMaxManifestLines; ++i) b += "{'x','y','1'}\n";
         return b;
       },
       "", false, "lines, more than the 2000000 a manifest may have"},
      {"upper-case version digest", [](const std::string& m) { return m; }, "UPPER", true, ""},
      {"a sound manifest under a version of another kind", [](const std::string& m) { return m; },
       "release-7", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Content content;
    test::FillSample(content);
    auto published = content.Publish();
    const std::string body = c.body(ReadText(content.tree / "dllfiles.txt"));
    WriteFile(content.tree / "dllfiles.txt", body);
    std::string version = c.version;
    if (version.empty()) version = platform::Md5Hex(body);
    if (version == "published") version = published.version;
    if (version == "UPPER") {
      version = platform::Md5Hex(body);
      for (char& ch : version) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    WriteFile(content.tree / "updatever.txt", version + "\n");
    FaultServer server(content.tree);
    UpdateHost h(server.Base());

    for (int launch = 1; launch <= 2; ++launch) {
      SCOPED_TRACE(launch);
      ASSERT_TRUE(h.RunPass());
      EXPECT_FALSE(h.host.log().Has("Update : Dll No Change !"));
      EXPECT_EQ(h.exceptions, c.usable ? 0 : launch);
      EXPECT_EQ(Exists(h.storage / "ver.txt"), c.usable);
      if (c.usable) break;
      EXPECT_EQ(server.Count("a.txt"), 0);
      EXPECT_FALSE(Exists(h.storage / "updatedllfiles.txt"));
      EXPECT_EQ(h.host.log().Containing(c.log).size(), static_cast<size_t>(launch)) << c.log;
    }
    if (c.usable) h.ExpectStorageMatches(content);
  }
}

// Entries that name what the launcher keeps in storage (its state files, the settings
// database and its journal, files being written) are skipped with a warning, in any
// letter case, as the first folder of a path and behind "./".
TEST(HostileContentTest, EntriesNamingTheLaunchersOwnFilesAreSkipped) {
  const char* const hostile[] = {"settings.sqlite",
                                 "settings.sqlite-journal",
                                 "ver.txt",
                                 "Ver.TXT",
                                 "updatedllfiles.txt",
                                 "tempdllfiles.txt",
                                 "dllfiles.txt",
                                 "updatever.txt",
                                 "updatever.version",
                                 "dllfiles.txt_0123",
                                 "a.txt.temp",
                                 "dir/b.bin.writing",
                                 "x.publishing",
                                 "updatedllfiles.TXT/inside.png",
                                 "sub.temp/inside.png",
                                 "./settings.sqlite",
                                 ".//Ver.txt",
                                 "././rollback/start.txt"};
  Content c;
  test::FillSample(c);
  c.Set("sub/ver.txt", "a nested name of the same kind is content");
  c.Publish();
  std::string manifest = ReadText(c.tree / "dllfiles.txt");
  for (const char* path : hostile) {
    const std::string bytes = std::string("hostile bytes for ") + path;
    WriteFile(c.tree / path, bytes);
    manifest += "{'" + std::string(path) + "','" + platform::Md5Hex(bytes) + "','" +
                std::to_string(bytes.size()) + "'}\n";
  }
  c.ReplaceManifest(manifest);
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  const std::string settings = "SQLite format 3 — the settings the launcher keeps";
  WriteFile(h.storage / "settings.sqlite", settings);

  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  for (const char* path : hostile) {
    // The version file and the manifest are fetched once each, as what they are.
    const bool own = path == std::string("dllfiles.txt") || path == std::string("updatever.txt");
    EXPECT_EQ(server.Count(path), own ? 1 : 0) << path;
    EXPECT_EQ(h.host.log().Containing("manifest entry " + std::string(path) + " skipped: ").size(),
              1u)
        << path;
  }
  EXPECT_EQ(ReadText(h.storage / "settings.sqlite"), settings);
  EXPECT_FALSE(Exists(h.storage / "settings.sqlite-journal"));
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), ReadText(c.tree / "updatever.txt"));
  EXPECT_EQ(ReadText(h.storage / "updatedllfiles.txt"), manifest);
  EXPECT_EQ(ReadText(h.storage / "sub/ver.txt"), c.files["sub/ver.txt"]);
  h.ExpectStorageMatches(c);

  // Publish refuses every one of them, with the same reason.
  for (const char* path : hostile)
    EXPECT_EQ(tools::RefusalOf(path), UpdatePass::ReservedNameReason(path)) << path;
  EXPECT_EQ(tools::RefusalOf("sub/ver.txt"), "");
}

// A link in the source tree names bytes that may lie anywhere (a key beside the checkout):
// publish neither copies what a link names into the served tree nor passes over a linked
// folder in silence; it names each link among its refusals.
TEST(HostileContentTest, PublishRefusesLinksInTheSourceTree) {
  Content c;
  test::FillSample(c);
  const fs::path outside = c.dir.path() / "outside";
  WriteFile(outside / "secret.key", "a private key");
  WriteFile(outside / "folder/art.png", "art");
  fs::create_symlink(outside / "secret.key", c.source / "linked.key");
  fs::create_symlink(outside / "folder", c.source / "linked-folder");
  try {
    c.Publish();
    ADD_FAILURE() << "published a tree with links";
  } catch (const tools::PublishError& e) {
    const std::string why = e.what();
    EXPECT_NE(why.find("linked.key: a symbolic link"), std::string::npos) << why;
    EXPECT_NE(why.find("linked-folder: a symbolic link"), std::string::npos) << why;
  }
  EXPECT_FALSE(Exists(c.tree / "linked.key"));
  EXPECT_FALSE(Exists(c.tree / "updatever.txt"));
}

// A link below the storage root is never written through, wherever it sits on the way.
TEST(HostileContentTest, LinksInStorageAreNeverFollowedOnWrite) {
  Content c;
  test::FillSample(c);
  c.Set("evil/x.txt", "x");
  c.Set("evil/deeper/y.txt", "y");
  c.Set("real/link/z.txt", "z");
  c.Publish();
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  const fs::path outside = h.storage.parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, h.storage / "evil");
  fs::create_directories(h.storage / "real");
  fs::create_symlink(outside, h.storage / "real/link");

  ASSERT_TRUE(h.RunPass());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_FALSE(Exists(h.storage / "ver.txt"));
  for (const char* path : {"evil/x.txt", "evil/deeper/y.txt", "real/link/z.txt"})
    EXPECT_EQ(server.Count(path), 0) << path;
  EXPECT_EQ(h.host.log()
                .Containing((h.storage / "evil").string() +
                            " is a symbolic link; nothing is written through it")
                .size(),
            2u);
  EXPECT_EQ(
      h.host.log().Containing((h.storage / "real/link").string() + " is a symbolic link").size(),
      1u);
  // The rest is staged for the next pass; nothing of the release is in place.
  EXPECT_EQ(ReadText(h.storage / "staging/files/a.txt"), c.files["a.txt"]);
  EXPECT_FALSE(Exists(h.storage / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(h.storage / "evil"));
}

// A link in the place of the temporary list: the pass cannot record anything, and writes
// nothing through it.
TEST(HostileContentTest, LinkInPlaceOfTheTemporaryListIsNotWrittenThrough) {
  Content c;
  test::FillSample(c);
  c.Publish();
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  const fs::path list = h.storage.parent_path() / "outside-list.txt";
  fs::create_symlink(list, h.storage / "tempdllfiles.txt");
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(
      h.host.log().Containing("cannot open " + (h.storage / "tempdllfiles.txt").string()).empty());
}

// Bodies held in memory stop at their caps; a content file stops once it runs past the
// size its manifest line gives.
TEST(HostileContentTest, BodiesThatNeverEndStopAtTheirCaps) {
  struct Case {
    const char* path;
    Fault fault;
    int exceptions;
    std::string log;
    size_t maxSent;  // what the host may have sent before the launcher hung up
  };
  const Case cases[] = {
      {"updatever.txt", Fault::Endless, 0, "updatever.txt: the body is larger than 4194304 bytes",
       64u << 20},
      {"dllfiles.txt", Fault::Endless, 1, "dllfiles.txt: the body is larger than 268435456 bytes",
       512u << 20},
      {"dir/b.bin", Fault::Endless, 1,
       "download of b.bin stopped: the body runs past the 5000 bytes its manifest line gives",
       64u << 20},
      {"dir/b.bin", Fault::Longer, 1,
       "download of b.bin stopped: the body runs past the 5000 bytes its manifest line gives",
       SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Content content;
    test::FillSample(content);
    content.Publish();
    FaultServer server(content.tree);
    server.Break(c.path, c.fault);
    UpdateHost h(server.Base());
    ASSERT_TRUE(h.RunPass(120));
    EXPECT_EQ(h.exceptions, c.exceptions);
    EXPECT_FALSE(h.host.log().Containing(c.log).empty()) << c.log;
    EXPECT_LT(server.FaultBytesSent(), c.maxSent);
    EXPECT_FALSE(h.AnyTempFileLeft());
    if (c.path == std::string("dir/b.bin")) {
      EXPECT_EQ(server.Count(c.path), LoadDll::kMaxFileAttempts);
      EXPECT_FALSE(Exists(h.storage / c.path));
    }
  }
}

// A version file larger than any the pass takes (left by an older launcher) is not read
// whole: it counts as holding no version, and a successful pass writes it anew.
TEST(HostileContentTest, HugeLocalVersionFileCountsAsNone) {
  Content c;
  test::FillSample(c);
  auto v = c.Publish();
  FaultServer server(c.tree);
  UpdateHost h(server.Base());
  WriteFile(h.storage / "ver.txt", v.version + "\n" + std::string(5u << 20, 'v'));
  ASSERT_TRUE(h.RunPass());
  EXPECT_FALSE(h.host.log().Containing("ver.txt is larger than 4194304 bytes").empty());
  EXPECT_EQ(server.Count("dllfiles.txt"), 1);
  EXPECT_EQ(ReadText(h.storage / "ver.txt"), v.version + "\n");
}

// The sample and `more` small files, published and served by a host that answers 404 for
// every content file.
struct DeadHost {
  Content c;
  std::optional<FaultServer> server;
  std::optional<UpdateHost> h;

  explicit DeadHost(int more) {
    test::FillSample(c);
    for (int i = 0; i < more; ++i)
      c.Set("more/" + std::to_string(i) + ".bin", "more " + std::to_string(i));
    c.Publish();
    server.emplace(c.tree);
    h.emplace(server->Base());
    server->Break(test::kEveryContentFile, Fault::NotFound);
  }
  // The content files the host was asked for.
  int Tried() {
    int tried = 0;
    for (const auto& [path, bytes] : c.files) tried += server->Count(path) > 0;
    return tried;
  }
  // The host heals: the next pass fetches what is missing and records the version.
  void HealAndPassAgain() {
    server->Heal();
    ASSERT_TRUE(h->RunPass());
    EXPECT_EQ(h->exceptions, 1);
    h->ExpectStorageMatches(c);
    EXPECT_TRUE(Exists(h->storage / "ver.txt"));
  }
};

// A drip ends by the deadline of its request; a host where file after file fails every
// attempt ends the pass after three of them in a row, and the next launch resumes.
TEST(HostileContentTest, DripsEndAndADeadHostEndsThePass) {
  struct Case {
    const char* path;
    Fault fault;
    int exceptions;
    std::string log;
  };
  const Case drips[] = {
      {"updatever.txt", Fault::Drip, 0, "Update : Dll No Change !"},
      {"dllfiles.txt", Fault::Drip, 1, "File not exist : "},
  };
  for (const Case& c : drips) {
    SCOPED_TRACE(c.path);
    Content content;
    test::FillSample(content);
    content.Publish();
    FaultServer server(content.tree);
    server.Break(c.path, c.fault);
    UpdateHost h(server.Base());
    platform::HttpClient& http = h.host.engine().GetHttp();
    platform::HttpClient::Settings settings = http.GetSettings();
    // The real deadlines, scaled down; no floor, so the deadline is what ends the drip.
    settings.lowSpeedLimitBytesPerSecond = 1;
    settings.smallRequestDeadlineMs = 1500;
    settings.manifestDeadlineMs = 2500;
    http.SetSettings(settings);
    ASSERT_TRUE(h.RunPass(30));
    EXPECT_EQ(h.exceptions, c.exceptions);
    EXPECT_FALSE(h.host.log().Containing(c.log).empty());
    EXPECT_FALSE(h.host.log().Containing("Operation timed out").empty());
  }

  DeadHost d(4);
  UpdateHost& h = *d.h;
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_EQ(d.Tried(), UpdatePass::kMaxFailedFilesInARow);
  EXPECT_EQ(h.host.log()
                .Containing("the content host failed 3 files in a row; the pass stops, 6 file(s) "
                            "not tried")
                .size(),
            1u);
  EXPECT_TRUE(h.host.log().Has(LogLevel::Error, "下载异常 已下载0 等待数:6 总文件数:9"));
  d.HealAndPassAgain();
}

// With eight files in flight a dead host still ends the pass: the files already started
// run out their attempts, no further one starts, and the next pass fetches what is missing.
TEST(HostileContentTest, DeadHostEndsThePassWithEightInFlight) {
  LoadDll::DownloadsInFlight = 8;
  DeadHost d(20);
  UpdateHost& h = *d.h;
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  const int tried = d.Tried();
  for (const auto& [path, bytes] : d.c.files)
    EXPECT_LE(d.server->Count(path), UpdatePass::kMaxFileAttempts) << path;
  // The first three to fail stop the loop; at most the other seven in flight were started.
  EXPECT_GE(tried, UpdatePass::kMaxFailedFilesInARow);
  EXPECT_LT(tried, UpdatePass::kMaxFailedFilesInARow + 8);
  EXPECT_EQ(h.host.log().Containing("the content host failed 3 files in a row").size(), 1u);
  d.HealAndPassAgain();
}

// A state file that cannot be read (here a folder in its place) never ends the pass
// silently: it goes on as without the file, or takes the failure outcome, and the
// bundles are read and the completion runs.
TEST(HostileContentTest, UnreadableStateFilesNeverStopThePass) {
  struct Case {
    const char* file;
    bool failureOutcome;
    std::string log;
  };
  const Case cases[] = {
      {"updatedllfiles.txt", true, "local manifest unreadable: "},
      {"tempdllfiles.txt", true, "tempdllfiles.txt"},
      {"dllfiles.txt", true, "File not exist : "},
      {"ver.txt", false, "Update : Dll No Change !"},
      {"updatever.txt", false, "Update : Dll No Change !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Content content;
    test::FillSample(content);
    content.Publish();
    FaultServer server(content.tree);
    UpdateHost h(server.Base());
    fs::create_directories(h.storage / c.file / "inside");
    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(h.completions, 1);
    EXPECT_EQ(h.exceptions, c.failureOutcome ? 1 : 0);
    EXPECT_FALSE(h.host.log().Containing(c.log).empty()) << c.log;
    EXPECT_TRUE(h.host.log().Has("dll ab load:" + LoadDll::GetWebRequestPath("aot.unity3d")));
    EXPECT_TRUE(h.host.log().Containing("an error ends the task step").empty());
  }
}

// Every name publish accepts is one the update pass fetches: the path part of each
// content address is escaped, so "#", "?" and "%" stay part of the name.
TEST(HostileContentTest, NamesWithAddressCharactersAreFetched) {
  const char* const names[] = {"a#b.txt",     "what?.txt",   "100%25.txt", "100%.txt",
                               "sp ace.txt",  "ü/中文.txt",  "a+b.txt",    "semi;colon.txt",
                               "(paren).txt", "at@sign.txt", "x&y=z.txt",  "dollar$.txt",
                               "tilde~.txt",  "star*.txt",   "excl!.txt",  "eq=.txt"};
  Content c;
  test::FillSample(c);
  for (const char* name : names) {
    ASSERT_EQ(tools::RefusalOf(name), "") << name;
    c.Set(name, std::string("bytes of ") + name);
  }
  c.Publish();
  testsupport::Nginx nginx(c.tree);
  UpdateHost h(nginx.Base());
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  for (const char* name : names) EXPECT_EQ(ReadText(h.storage / name), c.files[name]) << name;
  EXPECT_TRUE(Exists(h.storage / "ver.txt"));
  EXPECT_EQ(platform::EscapeUrlPath("d/a#b?c%25 ü+.txt"), "d/a%23b%3Fc%2525%20%C3%BC%2B.txt");
}

// The web-shell download holds its version file and file list in memory too: a body that
// never ends stops at the same caps, and the download ends.
TEST(HostileContentTest, WebBuildVersionAndListStopAtTheirCaps) {
  for (bool list : {false, true}) {
    SCOPED_TRACE(list ? "file list" : "version file");
    Content c;
    test::FillSample(c);
    auto v = c.Publish();
    FaultServer server(c.tree);
    server.Break(list ? "dllfiles.txt_" + v.version : "updatever.version", Fault::Endless);
    UpdateHost h(server.Base());
    int completions = 0;
    auto task = h.scene.launcher->StartCoroutine(
        h.scene.launcher->DownloadWebGL([&completions] { ++completions; }));
    ASSERT_TRUE(h.host.StepUntil([&] { return !h.scene.launcher->IsRunning(task); }, 60));
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(h.host.log().Containing("is not exists").empty());
    EXPECT_LT(server.FaultBytesSent(), (list ? 512u : 64u) << 20);
  }
}

}  // namespace
}  // namespace hotlaunch::update
