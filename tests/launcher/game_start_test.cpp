// The game start on bundles built by the content pipeline's own code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "hotlaunch/gameapi/game_api.h"
#include "hotlaunch/platform/bundle.h"
#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/platform/crypto.h"
#include "launcher/launcher_fixture.h"
#include "tools/hotlaunch/game_bundles.h"

namespace hotlaunch::launcher {

// Reaches LoadDll's start and its static bundle map directly, so a test can begin with bundles of
// its own and no update pass. It must stay out of the unnamed namespace below: a friend
// declaration in a header could not name a type in there.
class GameStartProbe {
 public:
  static void StartGame(LoadDll& launcher) { launcher.StartGame(); }
  static void Collect(std::map<std::string, std::string> bundles) {
    LoadDll::s_assetDatas = std::move(bundles);
  }
};

namespace {

using platform::LogLevel;
namespace fs = std::filesystem;

constexpr const char* kKey = "Kp7x-Wq2+Rt9Zm4L";
constexpr const char* kIv = "Q8w3N5e1R7t2Y9u4";

// Every module notes its name in `loaded` when it runs.
std::string Module(const std::string& name) {
  // The semicolon after each name makes the load order readable as one string, such as
  // 'Ycore;yBeta;'. The `or ''` covers the first module, which finds loaded still nil.
  return "loaded = (loaded or '') .. '" + name + ";'\n";
}

// The root's component; `signal` says when it sets "GameLauncher" to 1.
std::string GameModule(const char* signal) {
  // The comparisons go through std::string because == on two char pointers would compare
  // addresses. Any other signal text gives a root that never signals.
  return std::string(R"(
local Root = {}
function Root:Awake() print('Root awake') )") +
         (std::string(signal) == "awake" ? "LoadDll.StorageSetInt('GameLauncher', 1)" : "") +
         R"( end
function Root:Update()
  self.frames = (self.frames or 0) + 1
  )" +
         (std::string(signal) == "frame3"
              ? "if self.frames == 3 then LoadDll.StorageSetInt('GameLauncher', 1) end"
              : "") +
         R"(
end
hotlaunch.RegisterComponent('Root', Root)
)";
}

// A game's source tree in a temporary folder. The constructor writes a small game that starts; a
// test adds its own modules with Write before it calls Build.
struct GameTree {
  platform::testing::TempDir dir;
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel, std::ios::binary) << text;
  }
  explicit GameTree(const char* signal = "awake") {
    Write("aot/mscorlib.meta", "HLMETA 1\nmodule mscorlib\n");
    // The class name Root must match the one that Root.lua registers, or the prefab's component
    // has no code to run.
    Write("base/Game.prefab", R"({"name":"Game","components":[{"class":"Root"}]})");
    Write("hotfix/Root.lua", Module("Root") + GameModule(signal));
  }
  // Modules that do not compile go in too: the launcher must cope with what publish refuses.
  std::map<std::string, std::string> Build(const char* key = kKey) {
    return tools::BuildGameBundles(dir.path().string(), key, kIv, false);
  }
};

struct StartHost : test::LauncherHost {
  StartHost() : test::LauncherHost(test::kFormalBuild) {
    // Bound before any module runs, because the root calls LoadDll.StorageSetInt.
    gameapi::BindGameApi(runtime());
    host.Step();  // the launcher's first frame
  }
  platform::CodeRuntime& runtime() { return host.engine().GetCodeRuntime(); }
  LoadDll& launcher() { return *scene.launcher; }
  // Runs the game start; the error text when it ended with one.
  std::string Start(std::map<std::string, std::string> bundles) {
    GameStartProbe::Collect(std::move(bundles));
    try {
      GameStartProbe::StartGame(launcher());
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::string Loaded() {
    platform::CodeValue v = runtime().Evaluate("return loaded");
    return v.String() ? *v.String() : "";
  }
  std::vector<std::string> InfoLines(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    // Keeps the order of the log, which the tests compare. rfind(p, 0) == 0 is a prefix test; the
    // level of a line is not looked at.
    for (const auto& line : host.log().lines())
      for (const char* p : prefixes)
        if (line.text.rfind(p, 0) == 0) out.push_back(line.text);
    return out;
  }
};

TEST(GameStartTest, FirstGroupLoadsBeforeTheRestAndTheRootTakesOver) {
  GameTree tree;
  // Ycore and yBeta form the first group, so a leading y counts in either case. Among themselves
  // they keep bundle order, where capitals sort before small letters; Alpha, Root and Zed follow.
  for (const char* name : {"Alpha", "yBeta", "Ycore", "Zed"})
    tree.Write(std::string("hotfix/") + name + ".lua", Module(name));
  StartHost h;
  h.host.settings().SetInt("GameLauncher", 1);  // stale from an earlier run
  ASSERT_EQ(h.Start(tree.Build()), "");
  // Bundle order is file-name order: Alpha, Root, Ycore, Zed, yBeta.
  EXPECT_EQ(h.Loaded(), "Ycore;yBeta;Alpha;Root;Zed;");
  EXPECT_EQ(h.InfoLines({"Assembly load dll "}),
            (std::vector<std::string>{"Assembly load dll Ycore", "Assembly load dll yBeta",
                                      "Assembly load dll Alpha", "Assembly load dll Root",
                                      "Assembly load dll Zed"}));
  EXPECT_TRUE(h.runtime().HasMetadata("mscorlib"));
  EXPECT_EQ(h.launcher().Step, LoadDll::LoadDllStep::LoadAsb);
  EXPECT_EQ(h.launcher().progressValue, 100);

  // The root's creation step set the signal, so the clean-up task ended on its first check.
  auto order = h.InfoLines({"Load aot hotfix elapsed time：", "Root awake", "GameLauncher Begin ",
                            "1等待启动。。。", "2等待启动 。。。"});
  // The size is asserted first because the indexes below rely on it. Root awake stands ahead of
  // both waiting lines: the signal was set before the first check.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[1], "Root awake");
  EXPECT_EQ(order[3].rfind("1等待启动。。。", 0), 0u);
  EXPECT_EQ(order[4].rfind("2等待启动 。。。", 0), 0u);
  EXPECT_TRUE(h.launcher().isClose);
  EXPECT_FALSE(h.launcher().UpdateTip);
  EXPECT_EQ(h.launcher().GameStart(), LoadDll::GameStartState::HandedOver);
  ASSERT_NE(h.host.engine().GetScene().Find("Game"), nullptr);

  // After the clean-up task no bundle is there for anybody.
  for (const char* name : {"aot.unity3d", "hotfix.unity3d", "xhotfix/base.unity3d"}) {
    EXPECT_THROW(LoadDll::GetAssetData(name), std::out_of_range) << name;
    EXPECT_THROW(LoadDll::GetEncryptAssetData(name), std::out_of_range) << name;
  }
  h.host.Step();
  EXPECT_TRUE(h.host.log().Has(LogLevel::Info, "B_GetReportSend break20400"))
      << "step 20400 reported";
}

TEST(GameStartTest, StaleSignalDoesNotEndTheHandOverEarly) {
  GameTree tree("frame3");
  StartHost h;
  h.host.settings().SetInt("GameLauncher", 7);
  ASSERT_EQ(h.Start(tree.Build()), "");
  // A leftover value must be cleared, or the wait could end before the game is up. The start puts
  // it to 0, and the default of -1 tells that from a missing entry.
  EXPECT_EQ(h.host.settings().GetInt("GameLauncher", -1), 0);
  EXPECT_FALSE(h.launcher().isClose);
  // The root counts its own updates: after two frames the count is 2 and no signal is set; the
  // third sets it, and the launcher lets go within that same step.
  h.host.Step(2);
  EXPECT_FALSE(h.launcher().isClose) << "the game has not signalled yet";
  EXPECT_TRUE(LoadDll::AssetDatas().empty()) << "the clean-up task empties the bundles at once";
  h.host.Step();
  EXPECT_TRUE(h.launcher().isClose);
  EXPECT_EQ(h.host.log().Containing("2等待启动 。。。").size(), 1u);
  h.host.Step(5);
  EXPECT_EQ(h.Label(), "启动中100%") << "the label stays as it was when the launcher let go";
  // Whatever shows on the label from now on is not the launcher's doing.
  h.scene.label->SetText("the game's own text");
  h.host.Step(5);
  EXPECT_EQ(h.Label(), "the game's own text") << "the launcher has stopped writing its label";
}

TEST(GameStartTest, SecondGroupFailureIsLoggedAndTheRestLoads) {
  GameTree tree;
  // Broken comes first in bundle order, so Later and Root load only if the loop goes on after the
  // failure. Without a leading y it belongs to the second group; a first-group failure ends the
  // start.
  tree.Write("hotfix/Broken.lua", "local x = = 1");
  tree.Write("hotfix/Later.lua", Module("Later"));
  StartHost h;
  ASSERT_EQ(h.Start(tree.Build()), "");
  auto errors = h.host.log().Texts(LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("DLL Load Error : code module Broken: Broken:1:", 0), 0u) << errors[0];
  EXPECT_EQ(h.Loaded(), "Later;Root;");
  EXPECT_NE(h.host.engine().GetScene().Find("Game"), nullptr);
}

// Each fault ends the start where it happens: nothing after it runs.
TEST(GameStartTest, FaultsEndTheStartWithOneErrorNamingTheCulprit) {
  GameTree tree;
  tree.Write("hotfix/yBroken.lua", "function (");
  tree.Write("hotfix/Zed.lua", Module("Zed"));
  GameTree good;
  auto bundles = good.Build();
  auto without = [&](const char* name) {
    auto b = bundles;
    b.erase(name);
    return b;
  };
  auto with = [&](const char* name, std::string bytes) {
    auto b = bundles;
    b[name] = std::move(bytes);
    return b;
  };
  // Encrypted with the right pair, so decryption succeeds and the fault is found only when the
  // content is read as a bundle. noGame stays unencrypted, because the base bundle is used as
  // stored.
  const std::string notABundle = platform::AesCbcEncrypt(kKey, kIv, "just some text, not a bundle");
  const std::string noGame = platform::WriteBundle(
      {{platform::BundleEntryKind::ObjectTemplate, "Other.prefab", R"({"name":"Other"})"}});
  struct Case {
    const char* what;
    std::map<std::string, std::string> bundles;
    const char* message;
    // True only where the fault lies in the base bundle: it is needed after the modules have run,
    // so their names are already in loaded.
    bool modulesRan;
  };
  // The wrong key is reported for aot.unity3d because that bundle is decrypted first. The sixteen
  // bytes of the unencrypted hotfix are exactly one cipher block, so their length is accepted and
  // the error comes from the decrypted padding.
  const Case cases[] = {
      {"first-group syntax error", tree.Build(), "code module yBroken: yBroken:1:", false},
      {"aot missing", without("aot.unity3d"), "no bundle \"aot.unity3d\"", false},
      {"hotfix missing", without("hotfix.unity3d"), "no bundle \"hotfix.unity3d\"", false},
      {"base missing", without("xhotfix/base.unity3d"), "no bundle \"xhotfix/base.unity3d\"", true},
      {"wrong key", good.Build("0123456789abcdef"), "aot.unity3d: AES: bad padding", false},
      {"hotfix not a bundle", with("hotfix.unity3d", notABundle), "hotfix.unity3d: not a bundle",
       false},
      {"hotfix not encrypted", with("hotfix.unity3d", "0123456789abcdef"), "hotfix.unity3d: AES",
       false},
      {"no Game.prefab", with("xhotfix/base.unity3d", noGame),
       "holds no object template \"Game.prefab\"", true},
  };
  for (const Case& c : cases) {
    StartHost h;
    const size_t collected = c.bundles.size();
    std::string error = h.Start(c.bundles);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(h.launcher().GameStart(), LoadDll::GameStartState::Failed) << c.what;
    EXPECT_EQ(h.Loaded().find("Zed"), std::string::npos) << c.what;
    EXPECT_EQ(!h.Loaded().empty(), c.modulesRan) << c.what;
    EXPECT_EQ(h.host.engine().GetScene().Find("Game"), nullptr) << c.what;
    EXPECT_EQ(h.host.engine().GetScene().Find("Game(Clone)"), nullptr) << c.what;
    EXPECT_FALSE(h.host.log().Has("GameLauncher Begin")) << c.what;
    EXPECT_TRUE(h.host.log().Containing("1等待启动").empty()) << c.what;
    EXPECT_EQ(LoadDll::AssetDatas().size(), collected) << c.what << ": the bundles stay";
    EXPECT_TRUE(h.host.log().Texts(LogLevel::Error).empty()) << c.what << ": the task step logs it";
    // A failed start stays failed: further frames neither change the label nor close the launcher.
    h.host.Step(120);
    EXPECT_EQ(h.Label(), "启动中100%") << c.what;
    EXPECT_FALSE(h.launcher().isClose) << c.what;
  }
}

TEST(GameStartTest, BaseBundleIsUsedAsStoredAndMetadataFailuresGoUnnoticed) {
  GameTree tree;
  auto bundles = tree.Build();
  // The entry that is no metadata image stands before System, so System is loaded only if the
  // first failure does not end the loop.
  bundles["aot.unity3d"] = platform::AesCbcEncrypt(
      kKey, kIv,
      platform::WriteBundle(
          {{platform::BundleEntryKind::TextAsset, "junk", "not an image"},
           {platform::BundleEntryKind::TextAsset, "System", "HLMETA 1\nmodule System\n"}}));
  StartHost h;
  // Collected here as well, since the two getters read the static map before Start fills it again
  // with the same bundles.
  GameStartProbe::Collect(bundles);
  // The base bundle is not encrypted: the decrypting getter throws, while the plain one returns it
  // byte for byte.
  EXPECT_THROW(LoadDll::GetEncryptAssetData("xhotfix/base.unity3d"), platform::CipherError);
  EXPECT_EQ(LoadDll::GetAssetData("xhotfix/base.unity3d"), bundles["xhotfix/base.unity3d"]);
  ASSERT_EQ(h.Start(bundles), "");
  EXPECT_TRUE(h.runtime().HasMetadata("System"));
  EXPECT_TRUE(h.host.log().Texts(LogLevel::Error).empty());
  EXPECT_TRUE(h.host.log().Texts(LogLevel::Warning).empty());
}

}  // namespace
}  // namespace hotlaunch::launcher
