// The desktop host in process: its scripted native side's answers reach game callbacks.
#include "hotlaunch/ports/desktop/desktop_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/ports/desktop/terminal_focus.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"

namespace hotlaunch::platform {
namespace {

// Stands in for game code: registers for the login answer and for focus changes on its
// first frame.
class LoginListener : public Component {
 public:
  void Start() override {
    sdk::B_SDKManager::Instance().RegisterLogin(
        [this](const std::string& r) { answers.push_back(r); });
    sdk::B_SDKManager::Instance().RegisterApplicationFocusCallback(
        [this](bool hasFocus) { answers.push_back(hasFocus ? "focus" : "blur"); });
  }
  std::vector<std::string> answers;
};

TEST(DesktopHostTest, ReplayedLoginAnswerReachesARegisteredCallback) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "res");
  std::FILE* resource = std::fopen((dir.path() / "res" / "GameVersion.json").c_str(), "w");
  std::fputs("{}", resource);
  std::fclose(resource);
  std::FILE* label = std::tmpfile();

  DesktopHostOptions options;
  options.dataDir = (dir.path() / "data").string();
  options.resourcesDir = (dir.path() / "res").string();
  options.fps = 0;
  options.frames = 12;
  options.labelOut = label;
  DesktopHost host(options);
  NativeScript& native = host.nativeSide();
  native.AddScript(
      "at-frame 5 B_SDKManager OnLogin {\"uid\":\"1\"}\n"
      "at-frame 7 focus-lost\n"
      "at-frame 9 focus-gained\n",
      "inline");
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  auto scene = launcher::BuildStartScene(host.engine().GetScene());
  host.WatchLabel(*scene.label);
  auto& listener = host.engine().GetScene().CreateGameObject("game").AddComponent<LoginListener>();

  EXPECT_EQ(host.Run(), 12u);
  EXPECT_EQ(listener.answers, (std::vector<std::string>{"{\"uid\":\"1\"}", "blur", "focus"}));
  EXPECT_TRUE(native.Done());
  std::fclose(label);
  sdk::B_SDKManager::SetImplementationFactory(nullptr);
}

// A component whose Update takes 30 ms every tenth frame: the host's frame times show it.
class Hiccup : public Component {
 public:
  void Update() override {
    if (++frames % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  int frames = 0;
};

TEST(DesktopHostTest, FrameTimesShowASlowFrame) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "res");
  DesktopHostOptions options;
  options.dataDir = (dir.path() / "data").string();
  options.resourcesDir = (dir.path() / "res").string();
  options.fps = 100;
  options.frames = 41;
  options.labelOut = std::tmpfile();
  DesktopHost host(options);
  host.engine().GetScene().CreateGameObject("slow").AddComponent<Hiccup>();
  host.Run();
  const DesktopHost::FrameStats stats = host.FrameTimeStats();
  EXPECT_EQ(stats.frames, 40u);  // every frame but the first
  EXPECT_DOUBLE_EQ(stats.targetMs, 10.0);
  // Four frames of at least 30 ms among forty: past the 90th percentile, so the 99th and
  // the longest show them while the median does not.
  EXPECT_GE(stats.p99Ms, 30.0);
  EXPECT_GE(stats.maxMs, stats.p99Ms);
  EXPECT_LT(stats.medianMs, 30.0);
  std::fclose(options.labelOut);
}

TEST(NativeScriptTest, FocusLinesAndTheirMistakes) {
  NativeScript script;
  script.AddScript("at-frame 3 focus-lost\n  at-frame 4   focus-gained  \n", "s");
  EXPECT_FALSE(script.Done());
  struct Case {
    const char* line;
    const char* error;
  };
  for (Case c : {Case{"at-frame 2 focus-sideways",
                      "s:1: expected a method after \"focus-sideways\" "
                      "(the focus events are focus-lost and "
                      "focus-gained)"},
                 Case{"at-frame 2", "s:1: expected an object and a method after the frame"},
                 Case{"focus-lost",
                      "s:1: expected 'at-frame FRAME OBJECT METHOD [TEXT]' or "
                      "'at-frame FRAME focus-lost'"}}) {
    try {
      script.AddScript(c.line, "s");
      ADD_FAILURE() << c.line;
    } catch (const NativeScriptError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(TerminalFocusTest, ReportsArePickedOutOfTheInputInAnyPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<bool> reports;
  };
  const Case cases[] = {
      {{"\x1b[I"}, {true}},          {{"\x1b[O"}, {false}},  {{"ab\x1b[Oxy\x1b[I"}, {false, true}},
      {{"\x1b", "[", "O"}, {false}}, {{"\x1b[A\x1b[B"}, {}},  // arrow keys are no focus reports
      {{"[I", "O", "I"}, {}},                                 // nor is text without the escape
      {{"\x1b\x1b[I"}, {true}},                               // a lone escape before a report
      {{"\x1b[\x1b[O"}, {false}},                             // a cut sequence before a report
  };
  for (const Case& c : cases) {
    TerminalFocusParser parser;
    std::vector<bool> reports;
    for (const std::string& piece : c.pieces)
      parser.Feed(piece, [&](bool hasFocus) { reports.push_back(hasFocus); });
    EXPECT_EQ(reports, c.reports) << ::testing::PrintToString(c.pieces);
  }
}

}  // namespace
}  // namespace hotlaunch::platform
