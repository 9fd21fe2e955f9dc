// The web-shell download against a loopback content server: the version file, the file list
// it names, the three bundles under their digest names into memory, nothing in storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "support/loopback_server.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using platform::LogLevel;
namespace fs = std::filesystem;

const std::string kAot = "aot bundle bytes";
const std::string kHotfix = "hotfix bundle bytes";
const std::string kBase = "base bundle bytes";

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<std::string> AllFilesUnder(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files.push_back(fs::relative(e.path(), dir).string());
  return files;
}

// A content server whose files (paths below StreamingAssets/) are fixed before the run,
// and a launcher in the test host pointed at it.
struct WebHost {
  testsupport::LoopbackServer server;
  std::map<std::string, std::string> files;
  platform::testing::TestHost host;
  launcher::StartScene scene{};
  int completions = 0;
  // When set, the server answers a bundle only once this many bundle requests have arrived
  // (or 5 s have passed): bundles fetched one after the other would each wait in vain.
  int bundlesTogether = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  int bundlesArrived = 0;
  int answeredTogether = 0;  // bundles answered with all of them in flight

  WebHost() {
    // The statics a download fills, fresh for every case.
    UpdatePass::m_dicFilelist.reset();
    UpdatePass::s_assetDatas.clear();
    // A formal build: the milestone report shows in the log (no configuration to send it).
    host.resources().Set("GameVersion", R"({"FormalSdk":true})");
    scene = launcher::BuildStartScene(host.engine().GetScene());
    host.Step();
    server.server().Get(R"(/StreamingAssets/(.*))", [this](const auto& req, auto& res) {
      if (bundlesTogether > 0 && req.matches[1].str().find(".unity3d_") != std::string::npos) {
        std::unique_lock<std::mutex> lock(mutex);
        ++bundlesArrived;
        arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::seconds(5),
                             [&] { return bundlesArrived >= bundlesTogether; }))
          ++answeredTogether;
      }
      auto it = files.find(req.matches[1].str());
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }
  std::string Server() const { return server.Base() + "StreamingAssets/"; }

  // Runs the download until its task ends; false when it did not end in time.
  bool Run() {
    server.Start();
    LoadDll::SetUpdateLocations(Server(), host.engine().Application().persistentDataPath + "/");
    auto task =
        scene.launcher->StartCoroutine(scene.launcher->DownloadWebGL([this] { ++completions; }));
    return host.StepUntil([&] { return !scene.launcher->IsRunning(task); });
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& r : server.Requests()) targets.push_back(r.target);
    return targets;
  }
  bool StorageEmpty() {
    return AllFilesUnder(host.engine().Application().persistentDataPath).empty();
  }
};

TEST(WebBuildDownloadTest, TheListAfterTheVersionThenTheBundlesTogetherStraightIntoMemory) {
  WebHost h;
  h.bundlesTogether = 3;
  const std::string aot = platform::Md5Hex(kAot), hotfix = Upper(platform::Md5Hex(kHotfix)),
                    base = platform::Md5Hex(kBase);
  h.files["updatever.version"] = "v7,built 2024-05-01";  // only the text before the comma
  h.files["dllfiles.txt_v7"] =
      "{aot.unity3d," + aot + "}\n" +
      "{hotfix.unity3d,0123456789abcdef0123456789abcdef}\n"  // replaced by its later line
      "{lua.unity3d,LUAMD5}\n"
      "{}\n"                // too short
      "ab\n"                // too short
      "\n"                  // empty
      "{no comma here}\n"   // one field
      "{hotfix.unity3d," +  // listed twice, in capitals, with a field more
      hotfix +
      ",ignored}\n" + "{xhotfix/base.unity3d," + base + "}";
  h.files["aot.unity3d_" + aot] = kAot;
  h.files["hotfix.unity3d_" + hotfix] = kHotfix;
  h.files["xhotfix/base.unity3d_" + base] = kBase;
  UpdatePass::s_aotMetaAssemblyNames = {"stale.dll"};

  const int64_t before = platform::UtcTicksSince0001();
  ASSERT_TRUE(h.Run());
  const int64_t after = platform::UtcTicksSince0001();

  EXPECT_EQ(h.completions, 1);
  const std::vector<std::string> targets = h.Targets();
  ASSERT_EQ(targets.size(), 5u);
  const std::string versionPrefix = "/StreamingAssets/updatever.version?";
  ASSERT_EQ(targets[0].rfind(versionPrefix, 0), 0u) << targets[0];
  const std::string ticks = targets[0].substr(versionPrefix.size());
  ASSERT_TRUE(!ticks.empty() && std::all_of(ticks.begin(), ticks.end(), ::isdigit)) << ticks;
  EXPECT_GE(std::stoll(ticks), before);
  EXPECT_LE(std::stoll(ticks), after);
  EXPECT_EQ(targets[1], "/StreamingAssets/dllfiles.txt_v7");
  // The three bundles were asked for together, in any order.
  std::vector<std::string> bundleTargets(targets.begin() + 2, targets.end());
  std::sort(bundleTargets.begin(), bundleTargets.end());
  EXPECT_EQ(bundleTargets,
            (std::vector<std::string>{"/StreamingAssets/aot.unity3d_" + aot,
                                      "/StreamingAssets/hotfix.unity3d_" + hotfix,
                                      "/StreamingAssets/xhotfix/base.unity3d_" + base}));
  EXPECT_EQ(h.answeredTogether, 3);

  const auto& bundles = LoadDll::AssetDatas();
  EXPECT_EQ(bundles, (std::map<std::string, std::string>{{"aot.unity3d", kAot},
                                                         {"hotfix.unity3d", kHotfix},
                                                         {"xhotfix/base.unity3d", kBase}}));
  EXPECT_EQ(UpdatePass::m_dicFilelist,
            (std::map<std::string, std::string>{{"aot.unity3d", aot},
                                                {"hotfix.unity3d", hotfix},
                                                {"lua.unity3d", "LUAMD5"},
                                                {"xhotfix/base.unity3d", base}}));
  EXPECT_EQ(LoadDll::GetDllBaseMd5("hotfix.unity3d"), hotfix);
  EXPECT_EQ(LoadDll::GetLuaMD5(), "LUAMD5");
  EXPECT_TRUE(LoadDll::AOTMetaAssemblyNames().empty());
  EXPECT_EQ(h.scene.launcher->Step, LoadDll::LoadDllStep::FilesDown);
  EXPECT_TRUE(h.StorageEmpty());

  auto& log = h.host.log();
  EXPECT_TRUE(log.Texts(LogLevel::Error).empty());
  EXPECT_TRUE(
      log.Has(LogLevel::Info, "DownloadServer: " + h.Server() + "   updatever.version: (v7)"));
  // Logged in list order, as when they came one after the other.
  std::vector<std::string> loads;
  for (const std::string& text : log.Texts(LogLevel::Info))
    if (text.find(" Load:") != std::string::npos) loads.push_back(text);
  EXPECT_EQ(loads, (std::vector<std::string>{"dll aot.unity3d Load:aot.unity3d_" + aot +
                                                 "  size:" + std::to_string(kAot.size()),
                                             "dll hotfix.unity3d Load:hotfix.unity3d_" + hotfix +
                                                 "  size:" + std::to_string(kHotfix.size()),
                                             "dll xhotfix/base.unity3d Load:xhotfix/base.unity3d_" +
                                                 base + "  size:" + std::to_string(kBase.size())}));
  EXPECT_EQ(log.Containing("download aot hotfix elapsed time：").size(), 1u);
  EXPECT_EQ(log.Count("B_GetReportSend break20300"), 1u);
  EXPECT_TRUE(log.Containing("B_GetReportSend break202").empty()) << "no other milestone";
}

TEST(WebBuildDownloadTest, ABundleThatFailsIsLeftOutAndTheNextOneStillLoads) {
  const std::string aot = platform::Md5Hex(kAot), hotfix = platform::Md5Hex(kHotfix),
                    base = platform::Md5Hex(kBase);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // besides the version file
    std::vector<std::string> errors;
    std::vector<std::string> loaded;
  };
  const std::string badAot = "aot bundle bytez";
  const Case cases[] = {
      {"wrong bytes for aot, hotfix missing on the server",
       {{"dllfiles.txt_v1", "{aot.unity3d," + aot + "}\n{hotfix.unity3d," + hotfix +
                                "}\n{xhotfix/base.unity3d," + base + "}\n"},
        {"aot.unity3d_" + aot, badAot},
        {"xhotfix/base.unity3d_" + base, kBase}},
       {"dll aot.unity3d: the received bytes have the digest " + platform::Md5Hex(badAot) +
            ", the file list says " + aot + "; not loaded",
        "HTTP/1.1 404 Not Found"},
       {"xhotfix/base.unity3d"}},
      {"hotfix not listed",
       {{"dllfiles.txt_v1", "{aot.unity3d," + aot + "}\n{xhotfix/base.unity3d," + base + "}\n"},
        {"aot.unity3d_" + aot, kAot},
        {"xhotfix/base.unity3d_" + base, kBase}},
       {"No Base AB :hotfix.unity3d"},
       {"aot.unity3d", "xhotfix/base.unity3d"}},
  };
  for (const Case& c : cases) {
    WebHost h;
    h.files = c.files;
    h.files["updatever.version"] = "v1";
    UpdatePass::Lua_md5 = "earlier";
    ASSERT_TRUE(h.Run()) << c.what;
    EXPECT_EQ(h.completions, 1) << c.what;
    EXPECT_EQ(h.host.log().Texts(LogLevel::Error), c.errors) << c.what;
    std::vector<std::string> loaded;
    for (const auto& [name, bytes] : LoadDll::AssetDatas()) loaded.push_back(name);
    EXPECT_EQ(loaded, c.loaded) << c.what;
    EXPECT_EQ(LoadDll::GetLuaMD5(), "earlier") << "no lua.unity3d line: " << c.what;
    EXPECT_EQ(h.host.log().Count("B_GetReportSend break20300"), 1u) << c.what;
    EXPECT_TRUE(h.StorageEmpty()) << c.what;
  }
}

TEST(WebBuildDownloadTest, WithoutTheVersionFileOrTheListItStopsWithoutTheCallback) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    size_t requests;
    std::string error;  // after the server address
  };
  const Case cases[] = {
      {"no version file", {}, 1, "updatever.version is not exists"},
      {"no list", {{"updatever.version", "v9"}}, 2, " dllfiles.txt_v9 is not exists"},
  };
  for (const Case& c : cases) {
    WebHost h;
    h.files = c.files;
    ASSERT_TRUE(h.Run()) << c.what;
    EXPECT_EQ(h.completions, 0) << c.what;
    EXPECT_EQ(h.server.RequestCount(), c.requests) << c.what;
    EXPECT_EQ(h.host.log().Texts(LogLevel::Error), std::vector<std::string>{h.Server() + c.error})
        << c.what;
    EXPECT_FALSE(UpdatePass::m_dicFilelist.has_value()) << c.what;
    EXPECT_EQ(h.scene.launcher->Step, LoadDll::LoadDllStep::ListDown) << c.what;
    EXPECT_TRUE(h.host.log().Containing("B_GetReportSend").empty()) << c.what;
    EXPECT_TRUE(LoadDll::AssetDatas().empty()) << c.what;
    EXPECT_TRUE(h.StorageEmpty()) << c.what;
  }
}

}  // namespace
}  // namespace hotlaunch::update

namespace hotlaunch::update {
namespace {

TEST(WebBuildDownloadTest, ItsProgressFollowsEachBundleAsItArrivesFilesInListOrder) {
  // Under /slow/ one large bundle comes in four pieces with pauses between them, so that
  // frames see it part-way, while the small one arrives whole; the hotfix bundle is not
  // listed and counts for nothing. The progress goes through the files in list order: a
  // small one listed after the slow one counts only once the slow one has ended.
  const std::string large(4 * platform::HttpRequest::kChunkSize, 'b');
  for (const bool slowFirst : {false, true}) {
    SCOPED_TRACE(slowFirst ? "the slow bundle listed first" : "the slow bundle listed last");
    WebHost h;
    const std::string& aotBytes = slowFirst ? large : kAot;
    const std::string& baseBytes = slowFirst ? kBase : large;
    const std::string aot = platform::Md5Hex(aotBytes), base = platform::Md5Hex(baseBytes);
    const std::string slowName = slowFirst ? "aot.unity3d" : "xhotfix/base.unity3d";
    const std::string slowFile = slowName + "_" + (slowFirst ? aot : base);
    h.files["updatever.version"] = "v1";
    h.files["dllfiles.txt_v1"] = "{aot.unity3d," + aot + "}\n{xhotfix/base.unity3d," + base + "}";
    h.files["aot.unity3d_" + aot] = aotBytes;
    h.files["xhotfix/base.unity3d_" + base] = baseBytes;
    h.server.server().Get(R"(/slow/(.*))", [&](const auto& req, auto& res) {
      const std::string name = req.matches[1].str();
      if (name != slowFile) {
        auto it = h.files.find(name);
        if (it == h.files.end()) res.status = 404;
        if (it != h.files.end()) res.set_content(it->second, "application/octet-stream");
        return;
      }
      // Pieces of the size the request hands on at once (smaller ones it gathers first).
      res.set_content_provider(large.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                 sink.write(large.data() + offset,
                                            platform::HttpRequest::kChunkSize);
                                 return true;
                               });
    });
    struct Seen {
      int32_t filesDone;
      int64_t bytesDone, bytesTotal;
      std::string current;
    };
    std::vector<Seen> seen;
    h.server.Start();
    LoadDll::SetUpdateLocations(h.server.Base() + "slow/",
                                h.host.engine().Application().persistentDataPath + "/");
    auto task = h.scene.launcher->StartCoroutine(h.scene.launcher->DownloadWebGL([] {}));
    ASSERT_TRUE(h.host.StepUntil([&] {
      const FilesProgress& p = h.scene.launcher->DownloadProgress();
      if (p.fetching) {
        EXPECT_EQ(p.filesTotal, 2);
        seen.push_back({p.filesDone, p.bytesDone, p.bytesTotal, p.current});
      }
      return !h.scene.launcher->IsRunning(task);
    }));

    // Part-way through the large bundle, with the files before it done and none after it.
    const int64_t small = static_cast<int64_t>(slowFirst ? kBase.size() : kAot.size());
    const int64_t before = slowFirst ? 0 : small;
    const int64_t all = small + static_cast<int64_t>(large.size());
    int partWay = 0;
    for (const Seen& s : seen) {
      EXPECT_LE(s.bytesDone, s.bytesTotal);
      if (s.current != slowName) continue;
      EXPECT_EQ(s.filesDone, slowFirst ? 0 : 1);
      EXPECT_LE(s.bytesTotal, before + static_cast<int64_t>(large.size()))
          << "a file after the current one counted";
      if (s.bytesDone > before && s.bytesDone < before + static_cast<int64_t>(large.size()))
        ++partWay;
    }
    EXPECT_GE(partWay, 2);
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i].bytesDone, seen[i - 1].bytesDone);
      EXPECT_GE(seen[i].bytesTotal, seen[i - 1].bytesTotal);
      EXPECT_GE(seen[i].filesDone, seen[i - 1].filesDone);
    }
    const FilesProgress& done = h.scene.launcher->DownloadProgress();
    EXPECT_FALSE(done.fetching);
    EXPECT_EQ(done.filesDone, 2);
    EXPECT_EQ(done.bytesDone, all);
    EXPECT_EQ(done.bytesTotal, all);
    EXPECT_EQ(LoadDll::AssetDatas().at(slowName), large);
  }
}

}  // namespace
}  // namespace hotlaunch::update
