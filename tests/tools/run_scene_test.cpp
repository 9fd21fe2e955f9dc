// `hotlaunch run --screen WxH --dump-scene FILE`: the loading canvas fitted to the screen,
// as the binary writes it when it stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

namespace hotlaunch {
namespace {

using platform::JsonValue;
using testsupport::RunCommand;
using testsupport::ShellQuote;

// Drives the real binary from a fresh temporary directory and inspects the scene file it leaves
// behind. A test calls Run first, which launches a three-frame run and waits for it, and then
// Dump, which parses the file named by dump. Object, ComponentOf and Number then walk the parsed
// tree.
struct SceneRun : ::testing::Test {
  platform::testing::TempDir dir;
  std::filesystem::path resources = dir.path() / "resources";
  std::filesystem::path dump = dir.path() / "scene.json";

  void SetUp() override {
    std::filesystem::create_directories(resources);
    std::ofstream(resources / "GameVersion.json") << R"({"VersionCode":"1.0.0"})";
  }
  // The extra text comes last and is passed to the shell as it stands, so the caller must quote
  // whatever the shell could split. An empty string adds no option.
  testsupport::ProcessResult Run(const std::string& extra) {
    return RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " run --fps 0 --frames 3 --data " +
                      ShellQuote((dir.path() / "data").string()) + " --resources " +
                      ShellQuote(resources.string()) + " --dump-scene " +
                      ShellQuote(dump.string()) + " " + extra);
  }
  JsonValue Dump() const {
    // When there is no dump, the word "missing" reaches the parser. It is not valid JSON, so the
    // test cannot go on with an empty scene.
    return platform::ParseJson(platform::ReadFile(dump.string()).value_or("missing"));
  }
};

// The root object or direct child named `name`.
const JsonValue& Object(const JsonValue& list, const std::string& name) {
  // The search looks at one level and takes the first match; deeper objects are reached by passing
  // a "children" list in again. The result refers into the parsed tree, so that tree must outlive
  // it.
  for (const JsonValue& o : list.AsArray())
    if (o.Find("name")->AsString() == name) return o;
  throw std::runtime_error("no object " + name);
}

const JsonValue& ComponentOf(const JsonValue& object, const std::string& cls) {
  // Components are told apart by their "class" field. A missing one throws, which fails the test
  // even when the caller ignores the result.
  for (const JsonValue& c : object.Find("components")->AsArray())
    if (c.Find("class")->AsString() == cls) return c;
  throw std::runtime_error("no component " + cls);
}

double Number(const JsonValue& v) {
  return v.AsDouble();
}

TEST_F(SceneRun, TheDumpShowsTheCanvasFittedToTheScreen) {
  struct Case {
    const char* screen;  // "" for the host's default
    int width, height;
    double weight;
    bool wide;
    double side;
  };
  // The reference canvas is 720x1280, a ratio of 0.5625. 1080x1800 is wider (0.6), so height is
  // matched: the scale is 1800/1280 = 1.40625, the canvas is 1080/1.40625 = 768 units wide, and
  // the 48 spare units give 24 a side. For 1536x2048 the scale is 1.6, the width 960 and each side
  // 120. 1080x2400 is narrower (0.45), so width is matched and nothing is left over.
  for (const Case& c :
       {Case{"", 720, 1280, 0, false, 0}, Case{"1080x1800", 1080, 1800, 1, true, 24},
        Case{"1536x2048", 1536, 2048, 1, true, 120}, Case{"1080x2400", 1080, 2400, 0, false, 0}}) {
    // Without this, a run that wrote nothing would be judged by the previous case's dump.
    std::filesystem::remove(dump);
    auto r = Run(*c.screen ? std::string("--screen ") + c.screen : "");
    ASSERT_EQ(r.exitCode, 0) << c.screen << r.err;
    JsonValue scene = Dump();
    EXPECT_EQ(scene.Find("format")->AsDouble(), 1);
    EXPECT_EQ(Number(*scene.Find("screen")->Find("width")), c.width) << c.screen;
    EXPECT_EQ(Number(*scene.Find("screen")->Find("height")), c.height) << c.screen;
    const JsonValue& objects = *scene.Find("objects");
    const JsonValue& canvas = Object(objects, "Canvas");
    const JsonValue& scaler = ComponentOf(canvas, "CanvasScaler");
    EXPECT_EQ(Number(*scaler.Find("matchWidthOrHeight")), c.weight) << c.screen;
    EXPECT_EQ(Number(*scaler.Find("referenceResolution")->Find("x")), 720);
    EXPECT_EQ(Number(*scaler.Find("referenceResolution")->Find("y")), 1280);
    EXPECT_EQ(ComponentOf(canvas, "SimpleMatch").Find("isKuangPing")->AsBool(), c.wide);
    const JsonValue& sides = Object(*canvas.Find("children"), "MatchSide");
    EXPECT_EQ(sides.Find("active")->AsBool(), c.wide) << c.screen;
    // Both pieces are looked up in the narrow cases too: their parent is then inactive but still
    // in the dump, with side pieces of width 0.
    for (const char* piece : {"Left", "Right"}) {
      const JsonValue& rect = ComponentOf(Object(*sides.Find("children"), piece), "LayoutRect");
      EXPECT_EQ(Number(*rect.Find("sizeDelta")->Find("x")), c.side) << c.screen << piece;
    }
    const JsonValue& image = Object(*canvas.Find("children"), "Image");
    EXPECT_TRUE(ComponentOf(image, "Image").Find("enabled")->AsBool()) << c.screen;
    const JsonValue& launcher = Object(objects, "LoadDll");
    EXPECT_EQ(ComponentOf(launcher, "TextLabel").Find("text")->AsString(), "启动中3%");
    // The lookup is the check: it throws if the launcher object has lost this component.
    ComponentOf(launcher, "LoadDll");
  }
}

TEST_F(SceneRun, BadScreenSizesAndAnUnwritableDumpAreRefused) {
  for (const char* screen :
       {"0x100", "100", "x100", "100x", "axb", "1080x1800x2", "100001x5", "-5x5", "10 x10"}) {
    // The "=" form keeps "-5x5" from being read as an option of its own, and the quotes keep "10
    // x10" a single argument.
    auto r = Run("--screen=" + ShellQuote(screen));
    EXPECT_NE(r.exitCode, 0) << screen;
    EXPECT_NE(r.err.find("expected WxH"), std::string::npos) << screen << r.err;
    // A refused size must stop the program before it writes any scene.
    EXPECT_FALSE(std::filesystem::exists(dump)) << screen;
  }
  // The parent directory is never created, so the file cannot be opened. The screen size is the
  // default here, which leaves the dump as the cause of exit code 2.
  dump = dir.path() / "no-such-dir" / "scene.json";
  auto r = Run("");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("hotlaunch: cannot write the scene dump " + dump.string()),
            std::string::npos)
      << r.err;
}

TEST_F(SceneRun, AWebLaunchWithoutItsVersionFileIsAFailedStartNotAHang) {
  // No configuration: no version query, so the content address is "StreamingAssets/" alone.
  auto r = RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " run --fps 60 --frames 600 --web --data " +
                      ShellQuote((dir.path() / "data").string()) + " --resources " +
                      ShellQuote(resources.string()));
  // 600 frames at 60 a second would take about ten seconds; exit code 3 reports the failed start
  // instead of a run that used up its frames.
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("[info] LoadDll启动，是否微信端：是"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[error] StreamingAssets/updatever.version is not exists\n"
                       "hotlaunch: the game could not start; exiting"),
            std::string::npos)
      << r.err;
  // The launch must end at the version file and not go on to ask for the next list.
  EXPECT_EQ(r.err.find("dllfiles.txt"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hotlaunch
